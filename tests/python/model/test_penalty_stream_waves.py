"""The stream of a model's penalties is summed in waves whose arrays are held beside the sums: for
a stream of a few million terms that sums to 10^5, the waves are kept to a sixty-fourth of the
stream, so that they do not outweigh the form of the sum. The waves are as large whatever the
threads (what more threads hold is checked beside the sum's peak), so they are measured on one
processor, where no worker brings in memory of its own: what eight workers bring in depends on
how many of them run at once (the peak was 53 to 67 bytes a term between two busy and eight idle
processors), more than the two wave sizes differ by."""

from support.child_interpreter import memory_limited
from test_penalty_sum_peak import ROWS, peak_of_one_sum


@memory_limited
def test_waves_of_a_short_stream_stay_below_the_form_of_its_sum():
    # 2600 squares of 861 terms: a stream just above the 2^21 terms from which it is summed in waves.
    growth, terms = peak_of_one_sum(8, one_processor=True)
    assert terms > 40 * ROWS
    # About 4 MB (38.7 bytes a term): the form (12 bytes a term), the rows' windows, waves of 2^15
    # terms and their staged copy; waves of 2^16 took 0.75 MB more (about 7 bytes a term).
    assert growth < 42 * terms, growth / terms
