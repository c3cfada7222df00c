// The Arrow IPC stream of a view's table, as the Python module hands it to
// pyarrow: one contiguous buffer that holds the schema message, the table as
// one record batch and the end-of-stream marker.
//
// A view whose table can be large builds it inside a StreamImage: the memory
// of the whole stream, allocated once, in which every column lies where the
// stream holds it. Finishing the image writes the stream's metadata around
// the columns and gives a table whose arrays are slices of the image, so the
// stream of that table is the image itself: nothing is copied when it is
// handed over, and pyarrow reads its arrays in place. ipcStream gives that
// stream for a table an image finished, and writes any other table once into
// a buffer of the stream's exact size.
//
// Neither locks anything nor touches a Python object; the module calls them
// with the interpreter lock released.
#pragma once

#include "quanvex/exception.h"

#include <arrow/buffer.h>
#include <arrow/table.h>
#include <arrow/type.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace qvx {

class StreamImageBuffer;

class QVX_API StreamImage {
public:
    // Room for up to `rows` rows of the fields, none of them null. A field is
    // of a fixed-width type (timestamp, float64, int32, int64) or utf8;
    // textBytes holds, per field, the room for the bytes of a utf8 column
    // (empty: none of them holds any). The memory is not cleared: the caller
    // writes every row it finishes with.
    StreamImage(arrow::FieldVector fields, int64_t rows, std::vector<int64_t> textBytes = {});
    // The same, or null when the memory of the image cannot be had in one
    // block (a failure of the allocation, where the constructor throws).
    static std::unique_ptr<StreamImage> tryAllocate(arrow::FieldVector fields, int64_t rows,
                                                    std::vector<int64_t> textBytes = {});
    ~StreamImage();
    StreamImage(const StreamImage&) = delete;
    StreamImage& operator=(const StreamImage&) = delete;

    // The values of fixed-width column `field`; T of the column's width.
    template <typename T>
    T* values(int field) const {
        return reinterpret_cast<T*>(at(field, 0));
    }
    // The rows + 1 offsets and the bytes of utf8 column `field`.
    int32_t* offsets(int field) const { return reinterpret_cast<int32_t*>(at(field, 0)); }
    uint8_t* text(int field) const { return at(field, 1); }

    // The table of the first `rows` rows, the utf8 columns holding the bytes
    // that `textBytes` gives per field. When fewer rows or bytes are used than
    // there is room for, the later columns move down to where the stream of
    // that table holds them; then the stream's metadata is written around
    // them. A column given a validity bitmap (`nulls`: per field, empty for
    // none) makes a table without a stream, over the same memory: ipcStream
    // then writes it like any other. Call once.
    struct Nulls {
        std::shared_ptr<arrow::Buffer> bitmap;  // null: the column holds no null
        int64_t count = 0;
    };
    std::shared_ptr<arrow::Table> finish(int64_t rows, const std::vector<int64_t>& textBytes = {},
                                         const std::vector<Nulls>& nulls = {});

private:
    struct Column;
    StreamImage(arrow::FieldVector fields, int64_t rows, std::vector<int64_t> textBytes,
                bool mayFail);
    uint8_t* at(int field, int part) const;

    std::shared_ptr<arrow::Schema> m_schema;
    std::vector<Column> m_columns;
    int64_t m_rows = 0;
    int64_t m_header = 0;  // the bytes of the stream before its first column
    int64_t m_footer = 0;  // the end-of-stream marker
    std::shared_ptr<StreamImageBuffer> m_image;
};

// The IPC stream of the table: the image of a table that a StreamImage
// finished with a stream, shared, or else the table written once into a new
// buffer of the stream's size (on Arrow's default memory pool). Throws
// qvx::exception for a null table or a failed write.
QVX_API std::shared_ptr<arrow::Buffer> ipcStream(const std::shared_ptr<arrow::Table>& table);

}  // namespace qvx
