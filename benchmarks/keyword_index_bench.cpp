// Micro-benchmark of the keyword index: build, edits and queries over 100,000 documents of 60-120
// Zipf-distributed words. Run: build/<dir>/benchmarks/keyword_index_bench [documents]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "search/document_text.h"
#include "search/keyword_index.h"
#include "text/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pronounceable made-up words, so that the tokenizer treats them as ordinary English words.
std::vector<std::string> make_vocabulary(std::size_t size) {
    // Each word is "w", then one syllable per base-16 digit of its index, least significant first
    // and at least two, then "x". Index 0 gives "wbabax", 17 gives "wkekex" and 256 gives
    // "wbabakex". Distinct indexes give distinct digit strings, so all words differ, and 50,000
    // words need at most four syllables.
    const char* const syllables[] = {"ba", "ke", "di", "mo", "lu", "fa", "re", "si",
                                     "to", "nu", "pa", "ge", "hi", "vo", "zu", "ra"};
    std::vector<std::string> words;
    for (std::size_t i = 0; i < size; ++i) {
        std::string word = "w";
        std::size_t rest = i;
        for (int digits = 0; digits < 2 || rest > 0; ++digits, rest /= 16)
            word += syllables[rest % 16];
        words.push_back(word + "x");
    }
    return words;
}

// Samples ranks 0 to size-1 with probability proportional to 1/(rank+1), by inverse lookup in a
// table of running harmonic sums.
class Zipf {
  public:
    // cumulative_[r] holds 1 + 1/2 + ... + 1/(r+1); for size 3 that is 1, 1.5 and about 1.833.
    explicit Zipf(std::size_t size) : cumulative_(size) {
        double sum = 0;
        for (std::size_t rank = 0; rank < size; ++rank) {
            sum += 1.0 / static_cast<double>(rank + 1);
            cumulative_[rank] = sum;
        }
    }
    // Draws u in [0, total) and returns the first rank whose running sum exceeds it: with the
    // size-3 table, u = 1.2 gives rank 1. The min covers u reaching the last sum, where
    // upper_bound returns end.
    std::size_t operator()(std::mt19937_64& random) const {
        const double u = std::uniform_real_distribution<double>(0, cumulative_.back())(random);
        const auto at = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
        return std::min(static_cast<std::size_t>(at - cumulative_.begin()), cumulative_.size() - 1);
    }

  private:
    std::vector<double> cumulative_;
};

// Members initialise in declaration order, so vocabulary is filled before zipf reads its size. The
// fixed seed makes each run draw the same documents and queries.
struct Corpus {
    std::vector<std::string> vocabulary = make_vocabulary(50000);
    Zipf zipf{vocabulary.size()};
    std::mt19937_64 random{42};

    // Every document gets the same id "doc" and leaves both optional fields empty. Only its text
    // varies: 60-120 words, each followed by a space.
    vorn::DocumentInfo document() {
        std::string text;
        const auto words = std::uniform_int_distribution<int>(60, 120)(random);
        for (int i = 0; i < words; ++i) text += vocabulary[zipf(random)] + ' ';
        return {"doc", std::move(text), std::nullopt, std::nullopt};
    }

    // 2-5 words, drawn from the Zipf distribution or uniformly from the ranks 100-5000.
    std::string query(bool zipf_words) {
        std::string text;
        const auto words = std::uniform_int_distribution<int>(2, 5)(random);
        for (int i = 0; i < words; ++i) {
            const std::size_t rank =
                zipf_words ? zipf(random)
                           : std::uniform_int_distribution<std::size_t>(100, 5000)(random);
            text += vocabulary[rank] + ' ';
        }
        return text;
    }
};

// Bytes allocated and not yet freed.
std::size_t heap_in_use() {
    // uordblks counts allocated bytes in the malloc arenas and hblkhd counts bytes in mmap-ed
    // blocks, so large allocations are included too.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Stats {
    double mean, median, p99, max;
};

// Takes the samples by value and sorts the copy. For 1000 samples the median is element 500 and
// p99 is element 990.
Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (const double s : samples) sum += s;
    return {sum / static_cast<double>(samples.size()), samples[samples.size() / 2],
            samples[samples.size() * 99 / 100], samples.back()};
}

void report(const char* what, const Stats& s) {
    std::printf("%-44s mean %9.4f ms  median %9.4f  p99 %9.4f  max %9.4f\n", what, s.mean, s.median,
                s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    Corpus corpus;
    std::vector<vorn::DocumentInfo> documents;
    for (std::size_t i = 0; i < count; ++i) documents.push_back(corpus.document());
    std::printf("%zu documents of 60-120 words, vocabulary %zu (Zipf s=1)\n", count,
                corpus.vocabulary.size());

    // Baseline: the tokenizing that assign must at least do, without building any index.
    auto start = Clock::now();
    std::size_t tokens = 0;
    std::size_t postings = 0;
    std::vector<std::string> scratch;
    for (const vorn::DocumentInfo& document : documents) {
        scratch.clear();
        vorn::text::tokenize_into(vorn::search::collect_document_text(document), scratch);
        tokens += scratch.size();
        // Sorting then unique leaves each token once per document, so postings totals the distinct
        // (term, document) pairs. It is the denominator of the per-term heap figure below.
        std::sort(scratch.begin(), scratch.end());
        postings +=
            static_cast<std::size_t>(std::unique(scratch.begin(), scratch.end()) - scratch.begin());
    }
    std::printf("%-44s %9.1f ms (%zu tokens, %zu distinct per document)\n",
                "tokenize and count only, one thread", ms_since(start), tokens, postings);

    // Read before the index is constructed, so the difference after assign counts everything the
    // index holds.
    const std::size_t before = heap_in_use();
    vorn::search::KeywordIndex index;
    start = Clock::now();
    index.assign(documents);
    const double held = static_cast<double>(heap_in_use() - before);
    std::printf("%-44s %9.1f ms, heap %.1f MB (%.1f bytes per distinct term of a document)\n",
                "assign", ms_since(start), held / (1 << 20), held / static_cast<double>(postings));
    for (int repeat = 0; repeat < 1; ++repeat) {
        // A second, separate index built from the same documents while the first stays alive,
        // timed on its own.
        vorn::search::KeywordIndex again;
        start = Clock::now();
        again.assign(documents);
        std::printf("%-44s %9.1f ms\n", "assign (again)", ms_since(start));
    }

    // true draws query words from the Zipf distribution, dominated by very common words with long
    // postings. false draws uniform ranks 100-5000.
    for (const bool zipf_words : {true, false}) {
        std::vector<std::string> queries;
        for (int i = 0; i < 1000; ++i) queries.push_back(corpus.query(zipf_words));
        std::vector<double> plain, filtered;
        std::size_t hits = 0;
        for (const std::string& query : queries) {
            start = Clock::now();
            // Summing hit counts keeps the results in use; hits stays 0 only if no query matched
            // anything.
            hits += index.search(query, 10).size();
            plain.push_back(ms_since(start));
            start = Clock::now();
            // The filter keeps positions divisible by 10, so only about one document in ten can be
            // returned.
            index.search(query, 10, [](std::size_t position) { return position % 10 == 0; });
            filtered.push_back(ms_since(start));
        }
        report(zipf_words ? "search top 10, Zipf query words"
                          : "search top 10, words of rank 100-5000",
               stats(plain));
        report(zipf_words ? "  with a filter taking 1 in 10" : "  with a filter taking 1 in 10",
               stats(filtered));
        if (hits == 0) std::printf("no hits\n");
    }

    std::vector<double> appends, replaces, removes, removes5;
    for (int i = 0; i < 1000; ++i) {
        const vorn::DocumentInfo document = corpus.document();
        start = Clock::now();
        index.append(document);
        appends.push_back(ms_since(start));
    }
    report("append one document", stats(appends));
    for (int i = 0; i < 1000; ++i) {
        const vorn::DocumentInfo document = corpus.document();
        // Positions are drawn in [0, size), so every replace targets an existing document.
        const std::size_t position = corpus.random() % index.size();
        start = Clock::now();
        index.replace(position, document);
        replaces.push_back(ms_since(start));
    }
    report("replace one document", stats(replaces));
    for (int i = 0; i < 1000; ++i) {
        const std::size_t position = corpus.random() % index.size();
        start = Clock::now();
        // A span of one position, built from the address of the local.
        index.remove({&position, 1});
        removes.push_back(ms_since(start));
    }
    report("remove one document", stats(removes));
    for (int i = 0; i < 200; ++i) {
        std::vector<std::size_t> positions;
        for (int j = 0; j < 5; ++j) positions.push_back(corpus.random() % index.size());
        // Sorting and dropping duplicates means a repeated draw leaves fewer than five positions.
        // The index shrinks after each call, and the next draws use the new size.
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        start = Clock::now();
        index.remove(positions);
        removes5.push_back(ms_since(start));
    }
    report("remove five documents", stats(removes5));

    // Removing a third of the documents, 100 at a time, passes the compaction threshold once.
    std::vector<double> batches;
    // With the default 100,000 documents the loop stops once at most 66,666 remain, after roughly
    // 330 batches of up to 100.
    while (index.size() > count * 2 / 3) {
        std::vector<std::size_t> positions;
        for (int j = 0; j < 100; ++j) positions.push_back(corpus.random() % index.size());
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        start = Clock::now();
        index.remove(positions);
        batches.push_back(ms_since(start));
    }
    report("remove 100 documents (incl. a compaction)", stats(batches));
    return 0;
}
