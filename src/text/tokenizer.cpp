// Tokenizer pipeline: ASCII transliteration, lower-casing, word splitting, stop words, stemming.

#include "text/tokenizer.h"

#include <libstemmer.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer_internal.h"

namespace vorn::text {

namespace {

// The English stop-word list of the NLTK corpus.
constexpr std::string_view STOP_WORDS[] = {
    "i",         "me",        "my",         "myself",  "we",      "our",     "ours",
    "ourselves", "you",       "you're",     "you've",  "you'll",  "you'd",   "your",
    "yours",     "yourself",  "yourselves", "he",      "him",     "his",     "himself",
    "she",       "she's",     "her",        "hers",    "herself", "it",      "it's",
    "its",       "itself",    "they",       "them",    "their",   "theirs",  "themselves",
    "what",      "which",     "who",        "whom",    "this",    "that",    "that'll",
    "these",     "those",     "am",         "is",      "are",     "was",     "were",
    "be",        "been",      "being",      "have",    "has",     "had",     "having",
    "do",        "does",      "did",        "doing",   "a",       "an",      "the",
    "and",       "but",       "if",         "or",      "because", "as",      "until",
    "while",     "of",        "at",         "by",      "for",     "with",    "about",
    "against",   "between",   "into",       "through", "during",  "before",  "after",
    "above",     "below",     "to",         "from",    "up",      "down",    "in",
    "out",       "on",        "off",        "over",    "under",   "again",   "further",
    "then",      "once",      "here",       "there",   "when",    "where",   "why",
    "how",       "all",       "any",        "both",    "each",    "few",     "more",
    "most",      "other",     "some",       "such",    "no",      "nor",     "not",
    "only",      "own",       "same",       "so",      "than",    "too",     "very",
    "s",         "t",         "can",        "will",    "just",    "don",     "don't",
    "should",    "should've", "now",        "d",       "ll",      "m",       "o",
    "re",        "ve",        "y",          "ain",     "aren",    "aren't",  "couldn",
    "couldn't",  "didn",      "didn't",     "doesn",   "doesn't", "hadn",    "hadn't",
    "hasn",      "hasn't",    "haven",      "haven't", "isn",     "isn't",   "ma",
    "mightn",    "mightn't",  "mustn",      "mustn't", "needn",   "needn't", "shan",
    "shan't",    "shouldn",   "shouldn't",  "wasn",    "wasn't",  "weren",   "weren't",
    "won",       "won't",     "wouldn",     "wouldn't"};
static_assert(std::size(STOP_WORDS) == 179);

// FNV-1a of a lower-cased word.
constexpr std::uint32_t HASH_SEED = 2166136261u;
constexpr std::uint32_t hash_step(std::uint32_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * 16777619u;
}
constexpr std::uint32_t word_hash(std::string_view word) {
    std::uint32_t hash = HASH_SEED;
    for (const char c : word) hash = hash_step(hash, c);
    return hash;
}

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Open-addressing set of the stop words, built at compile time.
constexpr std::size_t STOP_SLOTS = 512;

constexpr std::array<std::string_view, STOP_SLOTS> stop_word_table() {
    std::array<std::string_view, STOP_SLOTS> table{};
    for (const std::string_view word : STOP_WORDS) {
        std::size_t slot = word_hash(word) % STOP_SLOTS;
        while (!table[slot].empty()) slot = (slot + 1) % STOP_SLOTS;
        table[slot] = word;
    }
    return table;
}

constexpr std::array<std::string_view, STOP_SLOTS> STOP_WORD_TABLE = stop_word_table();

bool is_stop_word_hashed(std::string_view word, std::uint32_t hash) {
    for (std::size_t slot = hash % STOP_SLOTS; !STOP_WORD_TABLE[slot].empty();
         slot = (slot + 1) % STOP_SLOTS) {
        if (STOP_WORD_TABLE[slot] == word) return true;
    }
    return false;
}

struct StemmerDeleter {
    void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};

// A Snowball English stemmer; not thread-safe, so each thread owns one.
class Stemmer {
  public:
    Stemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {
        // The algorithm and encoding are built in, so only a failed allocation leaves it null.
        if (!stemmer_) throw std::bad_alloc();
    }

    // The stem of a lower-case word; valid until the next call. A word too long for the
    // stemmer's int lengths stays as it is.
    std::string_view stem(std::string_view word) {
        if (word.size() > static_cast<std::size_t>(INT_MAX)) return word;
        const sb_symbol* stem =
            sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                            static_cast<int>(word.size()));
        if (!stem) throw std::bad_alloc();
        return {reinterpret_cast<const char*>(stem),
                static_cast<std::size_t>(sb_stemmer_length(stemmer_.get()))};
    }

  private:
    std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;
};

// What recently seen words became. Word frequencies are heavily skewed, so a small cache saves
// most stemmer calls (a few hundred nanoseconds each). It is two-way set-associative with one
// set per cache line; a miss replaces the less used entry of its set only once that entry has
// lost all its hits, so that a stream of rare words cannot push out the frequent ones.
constexpr std::size_t CACHE_SETS = 8192;  // 512 KiB per thread
constexpr std::size_t CACHED_WORD_MAX = 14;
constexpr std::size_t CACHED_STEM_MAX = 15;
constexpr std::uint8_t STOP_WORD_MARK = 0xFF;  // stem_size of a stop word
constexpr std::uint8_t HITS_MAX = 3;

struct CacheEntry {
    std::uint8_t word_size;  // 0: empty, as words are never empty
    std::uint8_t stem_size;
    std::uint8_t hits;
    char word[CACHED_WORD_MAX];
    char stem[CACHED_STEM_MAX];
};
static_assert(sizeof(CacheEntry) == 32);

struct alignas(64) CacheSet {
    CacheEntry ways[2];

    // The entry of a word, counted as one more hit; null when the word is not cached.
    CacheEntry* find(std::string_view word) {
        for (CacheEntry& entry : ways) {
            if (entry.word_size == word.size() &&
                std::memcmp(entry.word, word.data(), word.size()) == 0) {
                if (entry.hits < HITS_MAX) ++entry.hits;
                return &entry;
            }
        }
        return nullptr;
    }

    // Records a word that missed, if its set has room for it.
    void offer(std::string_view word, bool is_stop_word, std::string_view stem) {
        if (stem.size() > CACHED_STEM_MAX) return;
        CacheEntry& victim = ways[0].hits <= ways[1].hits ? ways[0] : ways[1];
        if (victim.hits > 0) {
            --victim.hits;
            return;
        }
        victim.word_size = static_cast<std::uint8_t>(word.size());
        victim.stem_size = is_stop_word ? STOP_WORD_MARK : static_cast<std::uint8_t>(stem.size());
        std::memcpy(victim.word, word.data(), word.size());
        // A stop word has no stem, and its empty view may hold no pointer at all.
        if (!stem.empty()) std::memcpy(victim.stem, stem.data(), stem.size());
    }
};

// A transliteration buffer larger than this is released after use rather than kept.
constexpr std::size_t ASCII_BUFFER_KEEP = std::size_t{1} << 20;

// Everything a thread needs to tokenize: the stemmer is not thread-safe, and the cache and the
// transliteration buffer are reused from text to text.
class ThreadTokenizer {
  public:
    // Calls on_word with each word of the text, transliterated and lower-cased.
    template <class OnWord>
    void for_each_lower_word(std::string_view text, OnWord&& on_word) {
        std::string_view ascii = text;
        if (!detail::is_ascii(text)) {
            ascii_.clear();
            detail::transliterate_into(text, ascii_);
            ascii = ascii_;
        }
        detail::for_each_word(ascii, [&](std::size_t begin, std::size_t end) {
            const std::string_view word = ascii.substr(begin, end - begin);
            if (word.size() > CACHED_WORD_MAX) {
                std::string lower(word);
                for (char& c : lower) c = to_lower(c);
                on_word(std::string_view(lower));
                return;
            }
            char buffer[CACHED_WORD_MAX];
            for (std::size_t i = 0; i < word.size(); ++i) buffer[i] = to_lower(word[i]);
            on_word(std::string_view(buffer, word.size()));
        });
        if (ascii_.capacity() > ASCII_BUFFER_KEEP) std::string().swap(ascii_);
    }

    // The token of a lower-case word: its stem, or none for a stop word. Valid until the next
    // call.
    std::optional<std::string_view> token_of(std::string_view lower) {
        const std::uint32_t hash = word_hash(lower);
        if (lower.size() > CACHED_WORD_MAX) {
            if (is_stop_word_hashed(lower, hash)) return std::nullopt;
            return stemmer_.stem(lower);
        }
        CacheSet& set = cache_[(hash ^ (hash >> 16)) % CACHE_SETS];
        if (const CacheEntry* entry = set.find(lower)) {
            if (entry->stem_size == STOP_WORD_MARK) return std::nullopt;
            return std::string_view(entry->stem, entry->stem_size);
        }
        const bool stop = is_stop_word_hashed(lower, hash);
        const std::string_view stem = stop ? std::string_view() : stemmer_.stem(lower);
        set.offer(lower, stop, stem);
        if (stop) return std::nullopt;
        return stem;
    }

    void tokenize_into(std::string_view text, std::vector<std::string>& tokens) {
        for_each_lower_word(text, [&](std::string_view lower) {
            if (const std::optional<std::string_view> token = token_of(lower)) {
                tokens.emplace_back(*token);
            }
        });
    }

  private:
    Stemmer stemmer_;
    std::unique_ptr<CacheSet[]> cache_ = std::make_unique<CacheSet[]>(CACHE_SETS);
    std::string ascii_;
};

ThreadTokenizer& thread_tokenizer() {
    thread_local ThreadTokenizer tokenizer;
    return tokenizer;
}

}  // namespace

namespace detail {

bool is_stop_word(std::string_view word) { return is_stop_word_hashed(word, word_hash(word)); }

}  // namespace detail

void tokenize_into(std::string_view text, std::vector<std::string>& tokens) {
    if (text.empty()) return;
    thread_tokenizer().tokenize_into(text, tokens);
}

void for_each_word(std::string_view text, const std::function<void(std::string_view)>& on_word) {
    if (text.empty()) return;
    thread_tokenizer().for_each_lower_word(text, on_word);
}

std::optional<std::string_view> word_token(std::string_view word) {
    return thread_tokenizer().token_of(word);
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    tokenize_into(text, tokens);
    return tokens;
}

}  // namespace vorn::text
