"""Readings of solve results for comparisons in the tests: the values of a solution by variable id,
and whole results as plain rows, also to check that the thread count changes nothing."""

import orvane


def by_id(values):
    """A Values record as {variable id: value}, the variables without a value left out."""
    return {key.id: value for key, value in values.items()}


def outcome(results):
    """Each result (a list of them, None for a case without one) as the rows (values by id,
    objective, feasibility, time) of its solutions."""
    return [None if r is None else [(by_id(s.values), s.objective, s.feasible, s.time) for s in r] for r in results]


def same_with_one_thread_and_all(run):
    """The outcome of the results of `run()`, which must not change between one worker thread and
    all of them (the thread count is left at all)."""
    orvane.set_num_threads(1)
    try:
        single = outcome(run())
    finally:
        orvane.set_num_threads(0)
    assert outcome(run()) == single
    return single
