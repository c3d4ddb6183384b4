// Single-thread tokenizer throughput on documents of Zipf-distributed dictionary words.
// Usage: tokenizer_bench [WORDS_FILE] (default /usr/share/dict/words)

#include <libstemmer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer.h"
#include "text/tokenizer_internal.h"

namespace {

// Documents per corpus and timed runs per benchmark, read by make_corpus and best_time.
constexpr std::size_t DOCUMENTS = 100000;
constexpr int REPEATS = 5;

// words counts words without punctuation; bytes counts the whole text including separators, so the
// MB/s figures cover spaces and periods too.
struct Corpus {
    std::vector<std::string> documents;
    std::size_t words = 0;
    std::size_t bytes = 0;
};

// Documents of 60 to 120 words of a vocabulary, the word of rank r drawn with probability
// proportional to 1 / r. Every tenth word is capitalised and every twelfth ends a sentence.
Corpus make_corpus(const std::vector<std::string>& vocabulary) {
    // The fixed seed makes the corpus for a given vocabulary the same from run to run.
    std::mt19937_64 random(42);
    std::vector<double> weights(vocabulary.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    // Weight 1/(i+1) gives the first word twice the chance of the second and three times that of
    // the third.
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(60, 120);

    Corpus corpus;
    for (std::size_t d = 0; d < DOCUMENTS; ++d) {
        std::string text;
        const int words = length(random);
        for (int w = 0; w < words; ++w) {
            std::string word = vocabulary[pick(random)];
            // Flipping bit 0x20 turns an ASCII lowercase first letter into its capital. Words
            // starting with anything else, including accented letters, stay as they are.
            if (w % 10 == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] ^= 0x20;
            text += word;
            // Positions w = 11, 23, ... in each document are followed by ". " instead of a space.
            text += w % 12 == 11 ? ". " : " ";
        }
        corpus.words += static_cast<std::size_t>(words);
        corpus.bytes += text.size();
        corpus.documents.push_back(std::move(text));
    }
    return corpus;
}

// CPU time of this thread, in seconds: steadier than wall time on a shared machine.
double thread_seconds() {
    // Counts CPU time of the calling thread only, so time spent descheduled or in other threads is
    // left out.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Best of REPEATS, in seconds of CPU time.
double best_time(const std::function<void()>& run) {
    // Keeps the fastest run; each run covers the whole corpus, so the result is seconds per full
    // pass.
    double best = 1e300;
    for (int r = 0; r < REPEATS; ++r) {
        const double start = thread_seconds();
        run();
        best = std::min(best, thread_seconds() - start);
    }
    return best;
}

void report(const char* name, const Corpus& corpus, double seconds, std::size_t tokens) {
    std::printf("%-34s %7.2f M words/s %7.1f MB/s  (%zu words, %.1f MB, %zu tokens, %.3f s)\n",
                name, static_cast<double>(corpus.words) / seconds / 1e6,
                static_cast<double>(corpus.bytes) / seconds / 1e6, corpus.words,
                static_cast<double>(corpus.bytes) / 1e6, tokens, seconds);
}

void bench_tokenizer(const char* name, const Corpus& corpus) {
    std::size_t tokens = 0;
    // out is cleared rather than recreated, so the vector keeps its capacity across documents and
    // runs.
    std::vector<std::string> out;
    const double seconds = best_time([&] {
        tokens = 0;
        for (const std::string& text : corpus.documents) {
            out.clear();
            vorn::text::tokenize_into(text, out);
            tokens += out.size();
        }
    });
    report(name, corpus, seconds, tokens);
}

// The stemmer alone on every word of the corpus, for scale.
void bench_stemmer(const Corpus& corpus) {
    const std::unique_ptr<sb_stemmer, void (*)(sb_stemmer*)> stemmer(
        sb_stemmer_new("english", "UTF_8"), sb_stemmer_delete);
    std::size_t stems = 0;
    const double seconds = best_time([&] {
        stems = 0;
        for (const std::string& text : corpus.documents) {
            // Splits only on spaces, so a word that ends a sentence reaches the stemmer with its
            // period, and capitals are passed unchanged.
            std::size_t begin = 0;
            while (begin < text.size()) {
                std::size_t end = text.find(' ', begin);
                if (end == std::string::npos) end = text.size();
                sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(&text[begin]),
                                static_cast<int>(end - begin));
                // Adds each stem's length in bytes, so the figure reported as tokens is a byte
                // total, not a word count.
                stems += static_cast<std::size_t>(sb_stemmer_length(stemmer.get()));
                begin = end + 1;
            }
        }
    });
    report("stemmer alone, every word", corpus, seconds, stems);
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/usr/share/dict/words";
    std::ifstream file(path);
    std::vector<std::string> dictionary;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) dictionary.push_back(line);
    }
    // The 1000-word corpus below takes the first 1000 shuffled entries, so this many are needed.
    if (dictionary.size() < 1000) {
        std::fprintf(stderr, "tokenizer_bench: fewer than 1000 words in %s\n", path);
        return 1;
    }
    // The dictionary's order, shuffled once, gives the ranks.
    std::shuffle(dictionary.begin(), dictionary.end(), std::mt19937_64(7));
    std::vector<std::string> accented;
    for (const std::string& word : dictionary) {
        // Keeps only words containing a byte outside ASCII, giving a corpus of accented words.
        if (!vorn::text::detail::is_ascii(word)) accented.push_back(word);
    }
    const Corpus all_words = make_corpus(dictionary);
    bench_tokenizer("tokenize, all dictionary words", all_words);
    bench_tokenizer("tokenize, 1000 words",
                    make_corpus({dictionary.begin(), dictionary.begin() + 1000}));
    bench_tokenizer("tokenize, accented words", make_corpus(accented));
    bench_stemmer(all_words);
    return 0;
}
