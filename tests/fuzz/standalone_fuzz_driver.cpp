// A small stand-in for libFuzzer, for builds without it: runs the fuzz target on every file of
// the given corpus directories, then on random mutations of them (byte flips, insertions of
// bytes and of tokens of the format, deletions, duplicated and spliced runs) until the time is
// up. A finding aborts the process. Usage: loader_fuzz [--seconds=N] [--seed=N] DIR...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Replays the corpus once unchanged, then feeds mutated copies of its entries to the target until
// the deadline. One generator is passed by reference through every random choice, so the seed and
// the corpus order fix the sequence of inputs, while the clock decides only how far it gets.
// Mutated inputs are not added to the corpus, so each starts again from a loaded entry.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::string_view Tokens[] = {
    "\n", " ", "minimize\n", "maximize\n", "subject to\n", "st\n", "bounds\n", "binaries\n", "generals\n",
    "semi-continuous\n", "end\n", "free", "<=", ">=", "=", "<", ">", "[", "]", "^", "*", "/", "+", "-", ":",
    "inf", "-inf", "nan", "1e999", ".5", "1e+20", "\\", "0", "1", "2", "18446744073709551615", "4294967295",
    "x", "y1", "QCQ\n", "QGL\n", "LBN\n", "MCQ\n", "1.0D+20\n", "-1.0e+20\n", "2.0e+20\n", "# c\n", "! c\n",
};

void Run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Takes the input by value, so the corpus entry stays intact. The corpus must not be empty,
// because the splice indexes into it.
std::string Mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& random) {
    // Returns 0 for n == 0, which avoids a modulo by zero.
    auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(random() % n); };
    const int steps = 1 + static_cast<int>(below(4));
    for (int step = 0; step < steps; ++step) {
        // Includes the end position: for 5 bytes it is 0 to 5, so an insertion can also append,
        // and no string call below gets a position past the end.
        const std::size_t at = below(input.size() + 1);
        switch (below(6)) {
            case 0:
                // Flips a single bit; shift 5 turns 'A' (0x41) into 'a' (0x61).
                if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1: input.insert(at, 1, static_cast<char>(below(256))); break;
            case 2: input.insert(at, Tokens[below(std::size(Tokens))]); break;
            case 3: input.erase(at, below(16)); break;
            case 4: {
                const std::size_t from = below(input.size() + 1);
                input.insert(at, input.substr(from, below(32)));
                break;
            }
            default: {
                const std::string& other = corpus[below(corpus.size())];
                // Joins a prefix to another entry's suffix: "abcd" cut at 2 and "wxyz" from 3 give
                // "abz".
                input = input.substr(0, at) + other.substr(below(other.size() + 1));
                break;
            }
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    std::uint64_t seed = 1;
    std::vector<std::string> corpus;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg.starts_with("--seconds=")) {
            // Skips the 10 characters of "--seconds=". Text that is not a number gives 0, which
            // leaves only the corpus replay.
            seconds = std::atof(argv[k] + 10);
        } else if (arg.starts_with("--seed=")) {
            seed = std::strtoull(argv[k] + 7, nullptr, 10);
        } else {
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                std::ifstream in(entry.path(), std::ios::binary);
                corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
            }
        }
    }
    // One empty input keeps the modulo by the corpus size valid and gives mutations a starting
    // point.
    if (corpus.empty()) corpus.emplace_back();
    LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string& input : corpus) Run(input);

    std::mt19937_64 random(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = corpus.size();
    while (std::chrono::steady_clock::now() < end) {
        // The clock is read once per 64 inputs, so a run can pass its deadline by up to one batch.
        for (int k = 0; k < 64; ++k, ++runs) Run(Mutate(corpus[random() % corpus.size()], corpus, random));
    }
    std::printf("%llu inputs without a finding\n", static_cast<unsigned long long>(runs));
    return 0;
}
