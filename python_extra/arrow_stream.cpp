// The IPC stream of a table: stream images and the one-copy write of any
// other table (see arrow_stream.h).
//
// The layout of an image follows the IPC format: the schema message and the
// record batch's metadata, then the body, in which each column's buffers come
// in field order (validity, then values; or validity, offsets, bytes), each
// padded to a multiple of 8 bytes, a validity bitmap taking no bytes when the
// column holds no null; then the end-of-stream marker. The metadata's size
// depends only on the schema once a table has rows (every length and offset
// it records is a fixed-size field), so it is measured once on a table of one
// row. Arrow's own stream writer then writes the metadata into the image; a
// sink that finds a buffer already in its place skips the copy, and one that
// finds a buffer of the image anywhere else refuses it, so a layout that went
// wrong fails loudly instead of carrying other bytes.
#include "python_extra/arrow_stream.h"

#include "quanvex/utilities/HugePages.h"

#include <arrow/array/array_base.h>
#include <arrow/array/data.h>
#include <arrow/array/util.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/util/bit_util.h>

#include <cstring>
#include <utility>

namespace qvx {

namespace {

int64_t padded(int64_t bytes) { return arrow::bit_util::RoundUpToMultipleOf8(bytes); }

// Writes into [base, base + capacity) from its start. A write of the bytes
// that already lie at the place it goes to costs nothing; a write of other
// bytes of that range (a column that is not where the stream holds it) is
// refused.
class PlacedSink : public arrow::io::OutputStream {
public:
    PlacedSink(uint8_t* base, int64_t capacity) : m_base(base), m_capacity(capacity) {}

    arrow::Status Write(const void* data, int64_t nbytes) override {
        if (nbytes > m_capacity - m_pos) {
            return arrow::Status::CapacityError("the IPC stream outgrows its buffer");
        }
        uint8_t* to = m_base + m_pos;
        const auto* from = static_cast<const uint8_t*>(data);
        if (from != to && nbytes > 0) {
            if (from < m_base + m_capacity && from + nbytes > m_base) {
                return arrow::Status::Invalid("a column is not where its IPC stream holds it");
            }
            std::memcpy(to, from, size_t(nbytes));
        }
        m_pos += nbytes;
        return arrow::Status::OK();
    }
    using arrow::io::OutputStream::Write;

    arrow::Status Close() override {
        m_closed = true;
        return arrow::Status::OK();
    }
    arrow::Result<int64_t> Tell() const override { return m_pos; }
    bool closed() const override { return m_closed; }

private:
    uint8_t* m_base;
    int64_t m_capacity;
    int64_t m_pos = 0;
    bool m_closed = false;
};

// The stream of the batch (or, with a null batch, of the table) written into
// the sink; the sink's size afterwards.
int64_t writeStream(const std::shared_ptr<arrow::io::OutputStream>& sink,
                    const std::shared_ptr<arrow::Schema>& schema, const arrow::RecordBatch* batch,
                    const arrow::Table* table) {
    auto writer =
        arrow::ipc::MakeStreamWriter(sink, schema, arrow::ipc::IpcWriteOptions::Defaults());
    QVX_ASSERT(writer.ok());
    if (batch) {
        QVX_CHECK((*writer)->WriteRecordBatch(*batch).ok(), "Failed to write table to IPC stream!");
    } else {
        QVX_CHECK((*writer)->WriteTable(*table).ok(), "Failed to write table to IPC stream!");
    }
    QVX_CHECK((*writer)->Close().ok(), "Failed to close IPC writer!");
    auto size = sink->Tell();
    QVX_ASSERT(size.ok());
    return *size;
}

bool isText(const arrow::DataType& type) { return type.id() == arrow::Type::STRING; }

}  // namespace

// The memory of an image, and what makes a table the one it carries.
class StreamImageBuffer : public arrow::MutableBuffer {
public:
    explicit StreamImageBuffer(std::unique_ptr<arrow::Buffer> memory)
        : arrow::MutableBuffer(memory->mutable_data(), memory->size()),
          m_memory(std::move(memory)) {}

    // Called once the stream is written: its size, its schema and the buffers
    // of every array of its table, in column order.
    void carry(int64_t streamSize, std::shared_ptr<arrow::Schema> schema, int64_t rows,
               const arrow::ArrayVector& arrays) {
        m_streamSize = streamSize;
        m_rows = rows;
        m_schema = std::move(schema);
        for (const auto& a : arrays) m_buffers.push_back(buffersOf(*a->data()));
    }

    // Whether the table is the one this image's stream holds: its schema,
    // one chunk per column of all its rows, over the same buffers.
    bool carries(const arrow::Table& table) const {
        if (m_streamSize == 0 || !table.schema()->Equals(*m_schema, /*check_metadata=*/true) ||
            size_t(table.num_columns()) != m_buffers.size()) {
            return false;
        }
        for (int c = 0; c < table.num_columns(); ++c) {
            const auto& column = table.column(c);
            if (column->num_chunks() != 1) return false;
            const arrow::ArrayData& data = *column->chunk(0)->data();
            if (data.offset != 0 || data.length != m_rows || data.null_count != 0 ||
                buffersOf(data) != m_buffers[size_t(c)]) {
                return false;
            }
        }
        return true;
    }

    int64_t streamSize() const { return m_streamSize; }

private:
    using Spans = std::vector<std::pair<const uint8_t*, int64_t>>;
    static Spans buffersOf(const arrow::ArrayData& data) {
        Spans spans;
        for (const auto& b : data.buffers) {
            spans.emplace_back(b ? b->data() : nullptr, b ? b->size() : 0);
        }
        return spans;
    }

    std::unique_ptr<arrow::Buffer> m_memory;
    int64_t m_streamSize = 0;  // 0: no stream written
    int64_t m_rows = 0;
    std::shared_ptr<arrow::Schema> m_schema;
    std::vector<Spans> m_buffers;
};

// A column of an image: its type, the room of its one or two body buffers
// (values; or offsets and bytes) and where they lie in the image.
struct StreamImage::Column {
    std::shared_ptr<arrow::DataType> type;
    int width = 0;  // bytes per value; 0 for utf8
    int64_t room[2] = {0, 0};
    int64_t place[2] = {0, 0};
};

StreamImage::StreamImage(arrow::FieldVector fields, int64_t rows, std::vector<int64_t> textBytes)
    : StreamImage(std::move(fields), rows, std::move(textBytes), false) {}

std::unique_ptr<StreamImage> StreamImage::tryAllocate(arrow::FieldVector fields, int64_t rows,
                                                      std::vector<int64_t> textBytes) {
    std::unique_ptr<StreamImage> image(
        new StreamImage(std::move(fields), rows, std::move(textBytes), true));
    if (!image->m_image) image.reset();
    return image;
}

StreamImage::StreamImage(arrow::FieldVector fields, int64_t rows, std::vector<int64_t> textBytes,
                         bool mayFail)
    : m_schema(arrow::schema(std::move(fields))) {
    QVX_CHECK(rows >= 0, "a stream image of {} rows", rows);
    textBytes.resize(size_t(m_schema->num_fields()), 0);

    // The metadata before and after the body, measured on a table of one row
    // whose columns are one zero value (or one empty text) each.
    arrow::ArrayVector one;
    int64_t oneBody = 0;
    static const int64_t kZero = 0;
    const auto zeros = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(&kZero), 8);
    for (const auto& field : m_schema->fields()) {
        Column column;
        column.type = field->type();
        if (isText(*column.type)) {
            one.push_back(arrow::MakeArray(arrow::ArrayData::Make(
                column.type, 1, {nullptr, zeros, std::make_shared<arrow::Buffer>(nullptr, 0)}, 0)));
            oneBody += 8;
        } else {
            const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(column.type.get());
            QVX_CHECK(fixed && fixed->bit_width() % 8 == 0 && fixed->bit_width() <= 64,
                      "a stream image has no room for a column of {}", column.type->ToString());
            column.width = fixed->bit_width() / 8;
            one.push_back(arrow::MakeArray(arrow::ArrayData::Make(
                column.type, 1, {nullptr, arrow::SliceBuffer(zeros, 0, column.width)}, 0)));
            oneBody += padded(column.width);
        }
        m_columns.push_back(column);
    }
    const auto batch = arrow::RecordBatch::Make(m_schema, 1, one);
    const auto counter = std::make_shared<arrow::io::MockOutputStream>();
    auto writer =
        arrow::ipc::MakeStreamWriter(counter, m_schema, arrow::ipc::IpcWriteOptions::Defaults());
    QVX_ASSERT(writer.ok());
    QVX_ASSERT((*writer)->WriteRecordBatch(*batch).ok());
    m_header = counter->GetExtentBytesWritten() - oneBody;
    QVX_ASSERT((*writer)->Close().ok());
    m_footer = counter->GetExtentBytesWritten() - m_header - oneBody;

    int64_t at = m_header;
    for (size_t i = 0; i < m_columns.size(); ++i) {
        Column& c = m_columns[i];
        if (c.width == 0) {
            QVX_CHECK(textBytes[i] >= 0, "room for {} bytes of text", textBytes[i]);
            c.room[0] = (rows + 1) * int64_t(sizeof(int32_t));
            c.room[1] = textBytes[i];
        } else {
            QVX_CHECK(textBytes[i] == 0, "text bytes for column {} of {}", i, c.type->ToString());
            c.room[0] = rows * c.width;
        }
        for (int part = 0; part < 2; ++part) {
            c.place[part] = at;
            at += padded(c.room[part]);
        }
    }
    auto memory = arrow::AllocateBuffer(at + m_footer);
    if (mayFail && !memory.ok()) return;
    QVX_ASSERT(memory.ok());
    adviseHugePages((*memory)->data(), static_cast<size_t>((*memory)->size()));
    m_image = std::make_shared<StreamImageBuffer>(std::move(*memory));
    m_rows = rows;
}

StreamImage::~StreamImage() = default;

uint8_t* StreamImage::at(int field, int part) const {
    return m_image->mutable_data() + m_columns[size_t(field)].place[part];
}

std::shared_ptr<arrow::Table> StreamImage::finish(int64_t rows,
                                                  const std::vector<int64_t>& textBytes,
                                                  const std::vector<Nulls>& nulls) {
    QVX_CHECK(rows >= 0 && rows <= m_rows, "{} rows in a stream image of {}", rows, m_rows);
    bool withNulls = false;
    for (const Nulls& n : nulls) withNulls = withNulls || n.count > 0;

    // The places of the stream of `rows` rows: each buffer at or below the
    // place it was filled at, so moving them in order overwrites nothing
    // that is still to move.
    arrow::ArrayVector arrays;
    int64_t at = m_header;
    for (size_t i = 0; i < m_columns.size(); ++i) {
        Column& c = m_columns[i];
        int64_t size[2] = {rows * c.width, 0};
        if (c.width == 0) {
            size[0] = (rows + 1) * int64_t(sizeof(int32_t));
            size[1] = i < textBytes.size() ? textBytes[i] : 0;
            QVX_CHECK(size[1] >= 0 && size[1] <= c.room[1], "{} bytes of text in room for {}",
                      size[1], c.room[1]);
        }
        std::vector<std::shared_ptr<arrow::Buffer>> buffers = {
            i < nulls.size() && nulls[i].count > 0 ? nulls[i].bitmap : nullptr};
        for (int part = 0; part < (c.width == 0 ? 2 : 1); ++part) {
            if (at != c.place[part] && size[part] > 0) {
                std::memmove(m_image->mutable_data() + at, m_image->data() + c.place[part],
                             size_t(size[part]));
            }
            c.place[part] = at;
            buffers.push_back(arrow::SliceBuffer(m_image, at, size[part]));
            at += padded(size[part]);
        }
        arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(
            c.type, rows, std::move(buffers), i < nulls.size() ? nulls[i].count : 0)));
    }
    auto table = arrow::Table::Make(m_schema, arrays);
    if (rows == 0 || withNulls) return table;  // written by ipcStream like any other

    const auto batch = arrow::RecordBatch::Make(m_schema, rows, arrays);
    const auto sink = std::make_shared<PlacedSink>(m_image->mutable_data(), m_image->size());
    const int64_t written = writeStream(sink, m_schema, batch.get(), nullptr);
    QVX_CHECK(written == at + m_footer, "the IPC stream of the image took {} bytes, not {}",
              written, at + m_footer);
    m_image->carry(written, m_schema, rows, arrays);
    return table;
}

std::shared_ptr<arrow::Buffer> ipcStream(const std::shared_ptr<arrow::Table>& table) {
    QVX_CHECK(table, "Table is null!");
    // A table finished by an image: every array lies in it.
    if (table->num_columns() > 0 && table->column(0)->num_chunks() == 1) {
        for (const auto& b : table->column(0)->chunk(0)->data()->buffers) {
            if (!b) continue;
            auto image = std::dynamic_pointer_cast<StreamImageBuffer>(b->parent());
            if (image && image->carries(*table)) {
                return arrow::SliceBuffer(image, 0, image->streamSize());
            }
            break;
        }
    }
    // Any other: its size counted first, so that it is written once.
    const auto counter = std::make_shared<arrow::io::MockOutputStream>();
    const int64_t size = writeStream(counter, table->schema(), nullptr, table.get());
    auto buffer = arrow::AllocateBuffer(size);
    QVX_ASSERT(buffer.ok());
    adviseHugePages((*buffer)->data(), static_cast<size_t>(size));
    const auto sink = std::make_shared<PlacedSink>((*buffer)->mutable_data(), size);
    QVX_CHECK(writeStream(sink, table->schema(), nullptr, table.get()) == size,
              "the IPC stream of the table changed its size");
    return std::move(*buffer);
}

}  // namespace qvx
