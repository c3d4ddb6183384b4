// The saved-index file: everything a local index holds (name, model, version, time stamps,
// documents with their texts and metadata, vectors) in one file, the vectors as raw little-endian
// float32 rows that are read straight into place.
//
// Layout (little-endian):
//   header, 64 bytes: "VORNSAVE", u32 format version, u32 vector layout (0 none, 1 one row of
//     `width` floats per document, 2 a vector of its own length per document), u64 document
//     count, u64 dimension (0: none fixed), u64 width, u64 text bytes, u64 vector bytes, 8 bytes
//     of zeros;
//   text section: name, model id, version, created at, updated at; per document its id, text,
//     metadata (u32 pair count, or 0xFFFFFFFF for none, then key and value per pair, keys in
//     order) and the embedding the document record carries (u32 float count, or 0xFFFFFFFF for
//     none, then the floats); with layout 2, one u32 vector length per document; zeros up to a
//     multiple of 64 bytes, so that the rows start aligned. Every string is a u32 byte count and
//     UTF-8 bytes;
//   vector section: the floats of every vector, in document order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/large_block_allocator.h"
#include "core/records.h"
#include "core/result.h"

namespace vorn::persist {

/// The format version this code writes, and the newest it reads.
inline constexpr std::uint32_t SAVED_INDEX_VERSION = 1;

/// How the vectors of a saved index are laid out.
enum class VectorLayout : std::uint32_t { None = 0, Matrix = 1, PerDocument = 2 };

/// The documents of an index, borrowed for writing: how many, and a copy of each by position.
struct SavedDocuments {
    std::size_t count = 0;
    std::function<DocumentInfo(std::size_t)> at;

    SavedDocuments() = default;
    /// The documents of a list that outlives the view.
    SavedDocuments(const std::vector<DocumentInfo>& documents);
    SavedDocuments(std::size_t count, std::function<DocumentInfo(std::size_t)> at);
};

/// An index's contents, borrowed for writing.
struct SavedIndexView {
    std::string_view name;
    std::string_view model;
    std::string_view version;
    std::string_view created_at;
    std::string_view updated_at;
    std::uint64_t dimension = 0;  // 0: none fixed
    SavedDocuments documents;
    VectorLayout layout = VectorLayout::None;
    std::size_t width = 0;              // Matrix: floats per row
    std::span<const float> matrix;      // Matrix: one row per document
    std::span<const Vector> irregular;  // PerDocument: one vector per document
};

/// An index's contents as read from a file.
struct SavedIndex {
    std::string name;
    std::string model;
    std::string version;
    std::string created_at;
    std::string updated_at;
    std::uint64_t dimension = 0;
    std::vector<DocumentInfo> documents;
    VectorLayout layout = VectorLayout::None;
    std::size_t width = 0;
    std::vector<float, HugePageAllocator<float>> matrix;
    std::vector<Vector> irregular;
};

/// Why a saved index could not be written or read.
class SavedIndexError {
  public:
    /// A call of the operating system failed: `call` names it, `path` the file.
    struct System {
        int error;  // errno
        std::string call;
        std::string path;
    };
    /// The file is not one this code can read (or, writing, the index cannot be laid out in
    /// one); `problem` says why.
    struct Invalid {
        std::string problem;
    };
    using Variant = std::variant<System, Invalid>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    SavedIndexError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }

    /// "saved index truncated: ...", "open of 'x' failed: No such file or directory", ...
    std::string display() const;

  private:
    Variant variant_;
};

/// Writes the index to `path` through a temporary file in the same folder, flushed to the disk
/// and then renamed over `path`: a crash leaves the old file or the new one under the name,
/// never part of one.
Result<void, SavedIndexError> save_index(const SavedIndexView& index, const std::string& path);

/// The bytes save_index writes.
Result<Bytes, SavedIndexError> encode_saved_index(const SavedIndexView& index);

/// A read index, borrowed for writing it again.
SavedIndexView view_of(const SavedIndex& saved);

/// Work on a read index (all but its vectors) while the vectors are read.
using Alongside = std::function<void(const SavedIndex&)>;

/// Reads the file at `path`, checking every length against its size. `alongside`, when given,
/// runs on the worker pool beside the reading of the vectors, once everything else is read and
/// checked; it must not touch the vectors.
Result<SavedIndex, SavedIndexError> load_index(const std::string& path,
                                               const Alongside& alongside = {});

/// Reads a saved index from bytes (the whole file), as load_index reads a file.
Result<SavedIndex, SavedIndexError> read_saved_index(std::span<const std::uint8_t> bytes);

}  // namespace vorn::persist
