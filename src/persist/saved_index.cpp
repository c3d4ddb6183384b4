/*
 * Saves and loads an index as one file: a 64-byte header, a text section of strings, counts and
 * per-document embeddings padded to a multiple of 64 bytes, and then a section of raw floats.
 * head_of lays out the header and text section, and emit sends them followed by the vectors to a
 * sink. save_index writes through a TemporaryFile that is renamed over the target only after it is
 * flushed. read_from reverses this from a Source. It checks every header field and length against
 * the bytes left before allocating, then reads the vectors, optionally while a callback works on
 * the rest.
 */
#include "persist/saved_index.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/worker_pool.h"
#include "persist/byte_layout.h"

namespace vorn::persist {
namespace {

constexpr std::uint8_t SAVE_MAGIC[8] = {'V', 'O', 'R', 'N', 'S', 'A', 'V', 'E'};
// Header layout: the magic is 8 bytes, the version sits at 8 and the layout at 12. Then come
// 64-bit fields: document count at 16, dimension at 24, width at 32, text section length at 40 and
// vector section length at 48. The last 8 bytes, at 56, are reserved and must be zero.
constexpr std::size_t HEADER = 64;
// The vector rows start at a multiple of this, a cache line, so that they copy at full speed.
constexpr std::size_t ALIGNMENT = 64;
// The count of an absent metadata map or document embedding.
constexpr std::uint32_t ABSENT = 0xFFFF'FFFF;
// The least a document takes in the text section: id length, text length, metadata count,
// embedding length.
constexpr std::uint64_t LEAST_DOCUMENT_BYTES = 16;

Unexpected<SavedIndexError> invalid(std::string problem) {
    return {SavedIndexError::Invalid{std::move(problem)}};
}

// Used once the magic has matched, for contents that break the format's rules.
Unexpected<SavedIndexError> damaged(const std::string& problem) {
    return invalid("saved index damaged: " + problem);
}

// Reads errno, so it must run right after the failing call and before anything else, such as
// close, can change errno. load_index keeps that order.
Unexpected<SavedIndexError> system_error(const char* call, const std::string& path) {
    return {SavedIndexError::System{errno, call, path}};
}

// Reads native order, which the assertion in byte_layout.h fixes as little-endian.
std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

void put_u32(std::string& out, std::uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Overwrites eight bytes that already exist in out. head_of uses this to fill in the header counts
// after the text has been laid out.
void put_u64_at(std::string& out, std::size_t offset, std::uint64_t value) {
    std::memcpy(out.data() + offset, &value, sizeof value);
}

void put_string(std::string& out, std::string_view text) {
    // The cast relies on head_of's first pass, which has already checked that every size fits in
    // 32 bits.
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// The header and text section of an index, padded so that its vectors follow aligned.
Result<std::string, SavedIndexError> head_of(const SavedIndexView& index,
                                             std::uint64_t vector_bytes) {
    // A first pass sizes the text section and checks that every length fits its 32-bit field, so
    // the second pass can cast without checks. A string of n bytes takes 4 + n bytes, and each
    // document adds 8 bytes for its metadata and embedding counts.
    std::size_t text_bytes = 0;
    bool fits = true;
    const auto count = [&](std::string_view text) {
        fits = fits && fits_u32(text.size());
        text_bytes += 4 + text.size();
    };
    for (std::string_view text :
         {index.name, index.model, index.version, index.created_at, index.updated_at}) {
        count(text);
    }
    for (std::size_t i = 0; i < index.documents.count; ++i) {
        const DocumentInfo document = index.documents.at(i);
        count(document.id);
        count(document.text);
        text_bytes += 8;
        if (document.metadata) {
            // The comparison is < ABSENT rather than fits_u32 because the all-ones count is
            // reserved to mean an absent map or embedding.
            fits = fits && document.metadata->size() < ABSENT;
            for (const auto& [key, value] : *document.metadata) {
                count(key);
                count(value);
            }
        }
        if (document.embedding) {
            fits = fits && document.embedding->size() < ABSENT;
            text_bytes += document.embedding->size() * sizeof(float);
        }
    }
    // Only the per-document layout stores a 32-bit length for each irregular vector.
    if (index.layout == VectorLayout::PerDocument) {
        for (const Vector& vector : index.irregular) fits = fits && fits_u32(vector.size());
        text_bytes += 4 * index.irregular.size();
    }
    if (!fits) return invalid("cannot save a string, a vector or a metadata map of 2^32 or more");

    std::string head;
    head.reserve(HEADER + text_bytes + ALIGNMENT);
    head.append(reinterpret_cast<const char*>(SAVE_MAGIC), sizeof SAVE_MAGIC);
    put_u32(head, SAVED_INDEX_VERSION);
    put_u32(head, static_cast<std::uint32_t>(index.layout));
    head.resize(HEADER);  // the counts follow once the text is laid out
    for (std::string_view text :
         {index.name, index.model, index.version, index.created_at, index.updated_at}) {
        put_string(head, text);
    }
    for (std::size_t i = 0; i < index.documents.count; ++i) {
        const DocumentInfo document = index.documents.at(i);
        put_string(head, document.id);
        put_string(head, document.text);
        if (document.metadata) {
            put_u32(head, static_cast<std::uint32_t>(document.metadata->size()));
            for (const auto& [key, value] : *document.metadata) {
                put_string(head, key);
                put_string(head, value);
            }
        } else {
            put_u32(head, ABSENT);
        }
        if (document.embedding) {
            put_u32(head, static_cast<std::uint32_t>(document.embedding->size()));
            head.append(reinterpret_cast<const char*>(document.embedding->data()),
                        document.embedding->size() * sizeof(float));
        } else {
            put_u32(head, ABSENT);
        }
    }
    if (index.layout == VectorLayout::PerDocument) {
        for (const Vector& vector : index.irregular) {
            put_u32(head, static_cast<std::uint32_t>(vector.size()));
        }
    }
    // Pads up to the next multiple of 64. For example, a 214-byte head grows to 256, which makes
    // the text section 192 bytes, and the vectors that follow start aligned.
    head.resize((head.size() + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT, '\0');
    put_u64_at(head, 16, index.documents.count);
    put_u64_at(head, 24, index.dimension);
    put_u64_at(head, 32, index.width);
    // The text length excludes the header but includes the padding, and read_from rejects a value
    // that is not a multiple of 64.
    put_u64_at(head, 40, head.size() - HEADER);
    put_u64_at(head, 48, vector_bytes);
    return head;
}

// The file descriptor of a file being written, closed (and the file removed) unless kept.
class TemporaryFile {
  public:
    // Runs on every failure path of save_index: the partial file is closed and removed, and the
    // target is never touched. commit empties path_, so a committed file is kept.
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Creates a new file beside `target`, named after it and unused so far.
    Result<void, SavedIndexError> create(const std::string& target) {
        // This counter is shared by all calls in the process. Together with the pid it gives
        // concurrent saves different names, and O_EXCL reports any name that is still taken.
        static std::atomic<std::uint64_t> serial{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::size_t slash = target.rfind('/');
            const std::string folder =
                slash == std::string::npos ? "" : target.substr(0, slash + 1);
            const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
            // For "data/idx.vorn" this gives "data/.idx.vorn.tmp-<pid>-<serial>", which is in the
            // target's own folder.
            std::string path = folder + "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(serial.fetch_add(1));
            // Mode 0666 less the umask, as for any new file.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = std::move(path);
                return {};
            }
            // Only a name clash is retried. After 100 clashes, errno still holds EEXIST for the
            // error returned at the end.
            if (errno != EEXIST) return system_error("open", path);
        }
        return system_error("open", target);
    }

    // Loops because write may store fewer bytes than asked. An interrupted call is retried, and a
    // return of 0 counts as a failure so the loop cannot spin forever.
    Result<void, SavedIndexError> write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return system_error("write", path_);
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Flushes the file to the disk, closes it and renames it to `target`.
    Result<void, SavedIndexError> commit(const std::string& target) {
        if (::fsync(fd_) != 0) return system_error("fsync", path_);
        // fd_ is cleared before close, so the destructor cannot close the descriptor a second
        // time, even when this close fails.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return system_error("close", path_);
        if (::rename(path_.c_str(), target.c_str()) != 0) return system_error("rename", target);
        // The temporary name is gone after the rename, and clearing it stops the destructor from
        // unlinking it.
        path_.clear();
        // The new name reaches the disk with the folder's flush. Some file systems cannot flush
        // a folder; the file is whole under its name either way.
        const std::size_t slash = target.rfind('/');
        // For example, "idx" gives ".", "/idx" gives "/" and "a/b/idx" gives "a/b".
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : target.substr(0, slash);
        const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A failure to open or flush the folder is not reported, as the comment above allows.
        if (folder_fd >= 0) {
            (void)::fsync(folder_fd);
            ::close(folder_fd);
        }
        return {};
    }

  private:
    int fd_ = -1;
    std::string path_;
};

template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
    // The bytes are in native order, which is little-endian.
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

// Bytes written to memory.
struct ByteSink {
    Bytes bytes;
    // Never fails. It matches TemporaryFile::write so that emit can use either sink.
    Result<void, SavedIndexError> write(std::span<const std::uint8_t> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return {};
    }
};

// Writes the whole file to `sink` (a TemporaryFile or a ByteSink): header and text section, then
// the vectors straight from where the index keeps them.
template <class Sink>
Result<void, SavedIndexError> emit(const SavedIndexView& index, Sink& sink) {
    // Summed before anything is sent, because the header must hold the total before any vector is
    // written.
    std::uint64_t vector_bytes = index.matrix.size_bytes();
    for (const Vector& vector : index.irregular) vector_bytes += vector.size() * sizeof(float);
    auto head = head_of(index, vector_bytes);
    if (!head) return Unexpected(std::move(head.error()));
    if (auto written = sink.write(bytes_of(std::span<const char>(*head))); !written) {
        return written;
    }
    if (auto written = sink.write(bytes_of(index.matrix)); !written) return written;
    // Small vectors go out together, not one call each.
    constexpr std::size_t BATCH_FLOATS = 1 << 18;
    // Copying small vectors into a batch of about 1 << 18 floats (1 MiB) reduces the number of
    // write calls. A batch can exceed that size by one vector before it is sent.
    std::vector<float> batch;
    for (const Vector& vector : index.irregular) {
        batch.insert(batch.end(), vector.begin(), vector.end());
        if (batch.size() >= BATCH_FLOATS) {
            if (auto written = sink.write(bytes_of(std::span<const float>(batch))); !written) {
                return written;
            }
            batch.clear();
        }
    }
    // Sends whatever is left. With an empty batch, both sinks return without writing anything.
    return sink.write(bytes_of(std::span<const float>(batch)));
}

// Where the bytes of a saved index come from, front to back.
class Source {
  public:
    virtual ~Source() = default;
    // The total size is known before any read, so read_from can check every declared length
    // against it.
    virtual std::uint64_t size() const = 0;
    // Reads the next `length` bytes into `to`.
    virtual Result<void, SavedIndexError> read(void* to, std::size_t length) = 0;
};

class SpanSource final : public Source {
  public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Result<void, SavedIndexError> read(void* to, std::size_t length) override {
        // at_ never passes the size, so the subtraction cannot wrap, and an overlong read fails
        // without copying anything.
        if (length > bytes_.size() - at_) return invalid("saved index truncated");
        if (length > 0) std::memcpy(to, bytes_.data() + at_, length);
        at_ += length;
        return {};
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

class FileSource final : public Source {
  public:
    // Takes ownership of fd and closes it in the destructor. size is the fstat value that
    // read_from checks every length against.
    FileSource(int fd, std::uint64_t size, std::string path)
        : fd_(fd), size_(size), path_(std::move(path)) {}
    ~FileSource() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    Result<void, SavedIndexError> read(void* to, std::size_t length) override {
        auto* at = static_cast<std::uint8_t*>(to);
        while (length > 0) {
            // read may return fewer bytes than asked, so the loop keeps reading until length is
            // used up.
            const ssize_t got = ::read(fd_, at, length);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return system_error("read", path_);
            // The file shrank after its size was taken.
            if (got == 0) return invalid("saved index truncated while it was read");
            at += got;
            length -= static_cast<std::size_t>(got);
        }
        return {};
    }

  private:
    int fd_;
    std::uint64_t size_;
    std::string path_;
};

// Reads the text section: strings and counts, each checked against the bytes left.
class TextReader {
  public:
    explicit TextReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool u32(std::uint32_t& out) {
        // at_ never passes the end of bytes_, so the remaining count never wraps, and a failed
        // read leaves the position unchanged.
        if (bytes_.size() - at_ < 4) return false;
        out = read_u32(bytes_, at_);
        at_ += 4;
        return true;
    }

    // False when the string runs past the end or is not UTF-8.
    bool string(std::string& out) {
        std::uint32_t length = 0;
        if (!u32(length) || bytes_.size() - at_ < length) return false;
        const char* text = reinterpret_cast<const char*>(bytes_.data() + at_);
        // Each string must be valid UTF-8, checked with simdjson, so a damaged length that lands
        // inside binary data is likely to fail here.
        if (!simdjson::validate_utf8(text, length)) return false;
        out.assign(text, length);
        at_ += length;
        return true;
    }

    // False when `count` floats run past the end.
    bool floats(std::uint32_t count, Vector& out) {
        // Divides the bytes left instead of multiplying count. For example, 10 bytes hold 2
        // floats, so a count of 3 fails.
        if ((bytes_.size() - at_) / sizeof(float) < count) return false;
        out.resize(count);
        std::memcpy(out.data(), bytes_.data() + at_, count * sizeof(float));
        at_ += count * sizeof(float);
        return true;
    }

    std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Reads one document in the order head_of wrote it: id, text, the metadata count or ABSENT
// followed by its pairs, then the embedding length or ABSENT followed by its floats. A failure
// leaves the document partly filled, and read_from then discards the whole index.
bool read_document(TextReader& text, DocumentInfo& document) {
    std::uint32_t pairs = 0;
    if (!text.string(document.id) || !text.string(document.text) || !text.u32(pairs)) {
        return false;
    }
    if (pairs != ABSENT) {
        Metadata& metadata = document.metadata.emplace();
        std::string key, value;
        for (std::uint32_t i = 0; i < pairs; ++i) {
            if (!text.string(key) || !text.string(value)) return false;
            // Keys were written in order, each once; anything else is damage.
            if (!metadata.empty() && key <= metadata.rbegin()->first) return false;
            metadata.emplace_hint(metadata.end(), std::move(key), std::move(value));
        }
    }
    std::uint32_t embedding = 0;
    if (!text.u32(embedding)) return false;
    // emplace creates an embedding even for length 0, so a present but empty embedding stays
    // distinct from an absent one.
    return embedding == ABSENT || text.floats(embedding, document.embedding.emplace());
}

Result<SavedIndex, SavedIndexError> read_from(Source& source, const Alongside& alongside) {
    const std::uint64_t size = source.size();
    // The header is needed before any field can be read.
    if (size < HEADER) {
        return invalid("saved index too short: " + std::to_string(size) +
                       " bytes, less than its 64-byte header");
    }
    std::uint8_t header_bytes[HEADER];
    if (auto read = source.read(header_bytes, HEADER); !read) return Unexpected(read.error());
    const std::span<const std::uint8_t> header(header_bytes);
    if (!std::equal(std::begin(SAVE_MAGIC), std::end(SAVE_MAGIC), header.begin())) {
        return invalid("not a saved index: wrong magic number");
    }
    const std::uint32_t version = read_u32(header, 8);
    // Newer versions are refused with a message naming both numbers. Older versions other than 0
    // go through the same checks.
    if (version > SAVED_INDEX_VERSION) {
        return invalid("saved index format version " + std::to_string(version) +
                       " is newer than this module reads (up to " +
                       std::to_string(SAVED_INDEX_VERSION) + ")");
    }
    if (version == 0) return damaged("format version 0");
    const std::uint32_t layout = read_u32(header, 12);
    const std::uint64_t count = read_u64(header, 16);
    const std::uint64_t dimension = read_u64(header, 24);
    const std::uint64_t width = read_u64(header, 32);
    const std::uint64_t text_bytes = read_u64(header, 40);
    const std::uint64_t vector_bytes = read_u64(header, 48);
    if (read_u64(header, 56) != 0) return damaged("reserved header bytes are not zero");

    // Every length is compared with what is left, never added up first, so none can overflow.
    const std::uint64_t body = size - HEADER;
    if (text_bytes > body || vector_bytes > body - text_bytes) {
        return invalid("saved index truncated: " + std::to_string(size) +
                       " bytes, fewer than its header declares");
    }
    // Trailing bytes are also refused, so the body must equal the text plus the vectors exactly.
    if (text_bytes + vector_bytes < body) {
        return damaged(std::to_string(body - text_bytes - vector_bytes) +
                       " bytes after the end of the index");
    }
    if (text_bytes % ALIGNMENT != 0) return damaged("text section of an unaligned length");
    if (vector_bytes % sizeof(float) != 0) return damaged("vector section of an uneven length");
    // Each document needs at least 16 bytes, so a 192-byte text section allows at most 12. This
    // caps count before documents.resize allocates for it.
    if (count > text_bytes / LEAST_DOCUMENT_BYTES) {
        return damaged(std::to_string(count) + " documents cannot fit in a text section of " +
                       std::to_string(text_bytes) + " bytes");
    }
    const std::uint64_t floats = vector_bytes / sizeof(float);
    switch (static_cast<VectorLayout>(layout)) {
        case VectorLayout::None:
            if (width != 0 || vector_bytes != 0) return damaged("vectors without a layout");
            break;
        case VectorLayout::Matrix:
            // Checks that floats equals count times width without computing the product. With
            // count 3 and width 4, exactly 12 floats pass: 13 fails the remainder test and 8 fails
            // the quotient test.
            if (width == 0 || count == 0 || floats / width != count || floats % width != 0) {
                return damaged("vector section does not hold one row of " + std::to_string(width) +
                               " floats for each of " + std::to_string(count) + " documents");
            }
            // A dimension of 0 is accepted with any width.
            if (dimension != 0 && dimension != width) {
                return damaged("rows of " + std::to_string(width) + " floats in an index of " +
                               std::to_string(dimension));
            }
            break;
        case VectorLayout::PerDocument:
            // Each document's vector length is taken from the text section instead of a width.
            if (width != 0 || count == 0) return damaged("per-document vectors without documents");
            break;
        default:
            return damaged("unknown vector layout " + std::to_string(layout));
    }

    // text_bytes is no larger than the source size, so this allocation is bounded by the input.
    std::vector<std::uint8_t> text_section(text_bytes);
    if (auto read = source.read(text_section.data(), text_section.size()); !read) {
        return Unexpected(read.error());
    }
    TextReader text(text_section);
    SavedIndex saved;
    saved.dimension = dimension;
    saved.layout = static_cast<VectorLayout>(layout);
    saved.width = width;
    for (std::string* field :
         {&saved.name, &saved.model, &saved.version, &saved.created_at, &saved.updated_at}) {
        if (!text.string(*field))
            return damaged("the description of the index is cut or not UTF-8");
    }
    saved.documents.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!read_document(text, saved.documents[i])) {
            return damaged("document " + std::to_string(i) + " is cut, not UTF-8 or out of order");
        }
    }
    std::vector<std::uint32_t> lengths;
    // The per-document lengths must add up exactly to the vector section, so each later vector
    // read stays inside it.
    if (saved.layout == VectorLayout::PerDocument) {
        lengths.resize(count);
        std::uint64_t total = 0;
        for (std::uint32_t& length : lengths) {
            if (!text.u32(length)) return damaged("the vector lengths are cut");
            total += length;  // at most count * 2^32, far below 2^64
        }
        if (total != floats) {
            return damaged("vector lengths add up to " + std::to_string(total) +
                           " floats, the vector section holds " + std::to_string(floats));
        }
    }
    // The only bytes allowed to remain are head_of's alignment padding: fewer than 64 of them, all
    // zero.
    const std::span<const std::uint8_t> padding = text.rest();
    if (padding.size() >= ALIGNMENT ||
        std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
        return damaged(std::to_string(padding.size()) + " unexpected bytes in the text section");
    }

    // The vectors are read while `alongside` works on the rest, when given.
    std::optional<SavedIndexError> failed;
    // Reads in the order emit wrote them: the whole matrix in one call, or each document's vector
    // in turn. It stops at the first failure and keeps it in failed rather than returning from the
    // lambda.
    const auto read_vectors = [&] {
        if (saved.layout == VectorLayout::Matrix) {
            saved.matrix.resize(floats);
            if (auto read = source.read(saved.matrix.data(), vector_bytes); !read) {
                failed = std::move(read.error());
            }
        } else if (saved.layout == VectorLayout::PerDocument) {
            saved.irregular.resize(count);
            for (std::uint64_t i = 0; i < count && !failed; ++i) {
                saved.irregular[i].resize(lengths[i]);
                auto read = source.read(saved.irregular[i].data(), lengths[i] * sizeof(float));
                if (!read) failed = std::move(read.error());
            }
        }
    };
    if (alongside) {
        // Each side touches its own members of `saved`.
        fork_join(read_vectors, [&] { alongside(saved); });
    } else {
        read_vectors();
    }
    // Checked only after the vector reads have finished. On failure, whatever alongside did with
    // saved is discarded along with it.
    if (failed) return Unexpected(std::move(*failed));
    return saved;
}

}  // namespace

// A System error renders as, for example, "rename of 'idx.vorn' failed: ", followed by strerror's
// text for the saved error number.
std::string SavedIndexError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, System>) {
                return v.call + " of '" + v.path + "' failed: " + std::strerror(v.error);
            } else {
                static_assert(std::is_same_v<V, Invalid>);
                return v.problem;
            }
        },
        variant_);
}

// The target is replaced only by commit's rename. If any earlier step fails, the TemporaryFile
// destructor removes the partial file and leaves an existing target as it was.
Result<void, SavedIndexError> save_index(const SavedIndexView& index, const std::string& path) {
    TemporaryFile file;
    if (auto created = file.create(path); !created) return created;
    if (auto written = emit(index, file); !written) return written;
    return file.commit(path);
}

// Produces, in memory, the same bytes that save_index writes to a file.
Result<Bytes, SavedIndexError> encode_saved_index(const SavedIndexView& index) {
    ByteSink sink;
    if (auto written = emit(index, sink); !written) return Unexpected(std::move(written.error()));
    return std::move(sink.bytes);
}

// Captures documents by reference, so the vector must outlive this object. Each call to at(i)
// returns a copy of element i.
SavedDocuments::SavedDocuments(const std::vector<DocumentInfo>& documents)
    : count(documents.size()), at([&documents](std::size_t i) { return documents[i]; }) {}

SavedDocuments::SavedDocuments(std::size_t count, std::function<DocumentInfo(std::size_t)> at)
    : count(count), at(std::move(at)) {}

// The documents and the matrix refer to saved's storage, so saved must outlive the returned view
// and stay unchanged while the view is used.
SavedIndexView view_of(const SavedIndex& saved) {
    return {.name = saved.name,
            .model = saved.model,
            .version = saved.version,
            .created_at = saved.created_at,
            .updated_at = saved.updated_at,
            .dimension = saved.dimension,
            .documents = saved.documents,
            .layout = saved.layout,
            .width = saved.width,
            .matrix = {saved.matrix.data(), saved.matrix.size()},
            .irregular = saved.irregular};
}

// Only regular files are accepted, so the fstat size is the byte count that read_from checks
// against. The early returns close fd themselves, and after that FileSource owns it.
Result<SavedIndex, SavedIndexError> load_index(const std::string& path,
                                               const Alongside& alongside) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error("open", path);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        auto failed = system_error("fstat", path);
        ::close(fd);
        return failed;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return invalid("not a saved index: '" + path + "' is not a regular file");
    }
    FileSource source(fd, static_cast<std::uint64_t>(status.st_size), path);
    return read_from(source, alongside);
}

Result<SavedIndex, SavedIndexError> read_saved_index(std::span<const std::uint8_t> bytes) {
    SpanSource source(bytes);
    // The bytes are read from the caller's span, so they must stay valid until read_from returns.
    // There is no alongside callback, so the vectors are read on this thread.
    return read_from(source, {});
}

}  // namespace vorn::persist
