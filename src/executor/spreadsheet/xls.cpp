// xls: BIFF workbooks through FreeXL.
#include <fcntl.h>
#include <freexl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "executor/fill.h"
#include "executor/spreadsheet/formats.h"
#include "executor/spreadsheet/ooxml.h"
#include "executor/text.h"

namespace brisko::executor::spreadsheet {
namespace {

// Known FreeXL codes map to plain messages. Unknown ones keep their number in the text.
std::string freexl_error(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND:
            return "the file can't be opened";
        case FREEXL_INSUFFICIENT_MEMORY:
            return "not enough memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
            return "not an xls workbook";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "the file holds no workbook";
        case FREEXL_BIFF_INVALID_BOF:
        case FREEXL_BIFF_INVALID_SST:
            return "the workbook is damaged";
        case FREEXL_BIFF_ILLEGAL_SHEET_INDEX:
            return "no such sheet";
        case FREEXL_INVALID_CHARACTER:
        case FREEXL_UNSUPPORTED_CHARSET:
            return "the workbook's text can't be decoded";
        default:
            return fill("the workbook is damaged (FreeXL error {})", code);
    }
}

// Owns the FreeXL handle and closes it in the destructor. Copying is deleted so the handle is
// closed only once. load must run first, because sheet names and sheet indices come only from it.
class XlsWorkbook final : public Workbook {
  public:
    XlsWorkbook(const void* handle, const Limits& limits) : handle_(handle), limits_(limits) {}
    ~XlsWorkbook() override { freexl_close(handle_); }
    XlsWorkbook(const XlsWorkbook&) = delete;
    XlsWorkbook& operator=(const XlsWorkbook&) = delete;

    std::expected<void, std::string> load() {
        unsigned int count = 0;
        if (const int rc = freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count);
            rc != FREEXL_OK) {
            return std::unexpected(freexl_error(rc));
        }
        // Sheet indices go to FreeXL as unsigned short, so the count is capped at 0xFFFF.
        for (unsigned int i = 0; i < count && i < 0xFFFF; ++i) {
            const char* name = nullptr;
            if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) !=
                FREEXL_OK) {
                return std::unexpected("the workbook is damaged");
            }
            // A null name still takes a slot, so names_ stays aligned with the sheet indices.
            names_.push_back(name ? name : "");
        }
        return {};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        if (index >= names_.size()) return std::unexpected("no such sheet");
        // The active worksheet is state inside the handle; the dimension and cell calls below read
        // from whichever sheet was selected last.
        if (const int rc =
                freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
            rc != FREEXL_OK) {
            return std::unexpected(freexl_error(rc));
        }
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (const int rc = freexl_worksheet_dimensions(handle_, &rows, &cols); rc != FREEXL_OK) {
            return std::unexpected(freexl_error(rc));
        }
        // Rows are clamped to the same bound the OOXML readers use. Columns already fit in an
        // unsigned short.
        rows = std::min<unsigned int>(rows, ooxml::max_rows);
        Sheet sheet;
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue value{};
                // A cell FreeXL cannot read is skipped rather than failing the sheet.
                if (freexl_get_cell_value(handle_, r, c, &value) != FREEXL_OK) continue;
                Cell cell;
                switch (value.type) {
                    case FREEXL_CELL_INT:
                        cell = Cell::whole(value.value.int_value);
                        break;
                    case FREEXL_CELL_DOUBLE:
                        cell = Cell::real(value.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                        // Empty text leaves the cell Empty, so it is skipped below, just like
                        // blank and unknown cell types.
                        if (value.value.text_value && *value.value.text_value) {
                            cell = Cell::string(value.value.text_value);
                        }
                        break;
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        // FreeXL hands dates and times over as text, so they become IsoText rather
                        // than DateSerial.
                        if (value.value.text_value && *value.value.text_value) {
                            cell = Cell::iso(value.value.text_value);
                        }
                        break;
                    default:
                        break;
                }
                if (cell.kind == Cell::Kind::Empty) continue;
                // Checked before each push, so a sheet holds at most max_cells cells.
                if (sheet.cells.size() >= limits_.max_cells) {
                    return std::unexpected("the sheet has too many cells");
                }
                sheet.cells.push_back({r, c, std::move(cell)});
            }
        }
        finish_sheet(sheet);
        return sheet;
    }

  private:
    const void* handle_;
    Limits limits_;
    std::vector<std::string> names_;
};

}  // namespace

// FreeXL has memory-safety faults and hangs on crafted files, so it runs in a child process
// with a CPU limit; the child sends the workbook back through a pipe as a flat record:
// status byte, then either an error text or the sheets with their cells.
namespace {

// Builds the child's answer in native byte order with fixed-size integers. Parent and child are
// one program after fork, so Reader sees the same layout. Texts carry a 32-bit length before their
// bytes.
class Writer {
  public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void f64(double v) { raw(&v, 8); }
    void i64(std::int64_t v) { raw(&v, 8); }
    void text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
    }
    const std::string& bytes() const { return out_; }

  private:
    void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
    std::string out_;
};

class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}
    template <typename T>
    bool get(T& v) {
        // pos_ never passes the size, so the subtraction cannot wrap. A short read returns false
        // and leaves the position as it was.
        if (in_.size() - pos_ < sizeof(T)) return false;
        std::memcpy(&v, in_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    bool text(std::string& s) {
        std::uint32_t n = 0;
        // The length prefix is checked against the bytes remaining before any copy.
        if (!get(n) || in_.size() - pos_ < n) return false;
        s.assign(in_.substr(pos_, n));
        pos_ += n;
        return true;
    }

  private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

// Record layout: a status byte. On 1, an error text follows. On 0, a sheet count follows, then for
// each sheet its name, an ok byte, and when ok the cell count and each cell's row, column, kind
// byte and payload.
std::string encode_workbook(const std::string& path, const Limits& limits) {
    Writer w;
    const void* handle = nullptr;
    const int rc = freexl_open(path.c_str(), &handle);
    if (rc != FREEXL_OK) {
        if (handle) freexl_close(handle);
        w.u8(1);
        w.text(freexl_error(rc));
        return w.bytes();
    }
    XlsWorkbook workbook(handle, limits);
    if (auto ok = workbook.load(); !ok) {
        w.u8(1);
        w.text(ok.error());
        return w.bytes();
    }
    w.u8(0);
    const auto& names = workbook.sheet_names();
    w.u32(static_cast<std::uint32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
        w.text(names[i]);
        auto sheet = workbook.read_sheet(i);
        // A sheet that fails is marked 0 with no cells and no error text, so the other sheets
        // still come through.
        w.u8(sheet ? 1 : 0);
        if (!sheet) continue;
        w.u32(static_cast<std::uint32_t>(sheet->cells.size()));
        for (const auto& c : sheet->cells) {
            w.u32(c.row);
            w.u32(c.col);
            w.u8(static_cast<std::uint8_t>(c.cell.kind));
            switch (c.cell.kind) {
                case Cell::Kind::Int:
                    w.i64(c.cell.integer);
                    break;
                case Cell::Kind::Float:
                case Cell::Kind::DateSerial:
                    w.f64(c.cell.number);
                    break;
                case Cell::Kind::Bool:
                    w.u8(c.cell.boolean ? 1 : 0);
                    break;
                // Covers String, IsoText and Error. Empty cells never reach here, because
                // read_sheet skips them.
                default:
                    w.text(c.cell.text);
                    break;
            }
        }
    }
    return w.bytes();
}

class DecodedWorkbook final : public Workbook {
  public:
    const std::vector<std::string>& sheet_names() const override { return names; }
    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        // A sheet the child could not read is kept as none and reported here. A good one is handed
        // over by move.
        if (index >= sheets.size() || !sheets[index])
            return std::unexpected("the sheet can't be read");
        return std::move(*sheets[index]);
    }
    std::vector<std::string> names;
    std::vector<std::optional<Sheet>> sheets;
};

// Every count, length, position and kind is checked. Any short or out-of-range field makes the
// whole answer count as damaged, not just one sheet.
OpenResult decode_workbook(std::string_view bytes, const Limits& limits) {
    const auto damaged = [] {
        return std::unexpected(std::string("the xls reader's answer is damaged"));
    };
    Reader r(bytes);
    std::uint8_t status = 0;
    if (!r.get(status)) return damaged();
    if (status != 0) {
        std::string error;
        if (!r.text(error)) return damaged();
        return std::unexpected(error);
    }
    auto workbook = std::make_unique<DecodedWorkbook>();
    std::uint32_t count = 0;
    if (!r.get(count)) return damaged();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        std::uint8_t ok = 0;
        if (!r.text(name) || !r.get(ok)) return damaged();
        workbook->names.push_back(std::move(name));
        if (!ok) {
            workbook->sheets.emplace_back();
            continue;
        }
        std::uint32_t cells = 0;
        // The cell count is bounded before the loop, so a forged count cannot drive a long read.
        if (!r.get(cells) || cells > limits.max_cells) return damaged();
        Sheet sheet;
        for (std::uint32_t k = 0; k < cells; ++k) {
            PlacedCell c;
            std::uint8_t kind = 0;
            if (!r.get(c.row) || !r.get(c.col) || !r.get(kind)) return damaged();
            if (c.row >= ooxml::max_rows || c.col >= ooxml::max_cols) return damaged();
            // Only the known payload kinds read on. Empty, DateSerial aside, and any unknown byte
            // fall to the default branch and reject the answer.
            c.cell.kind = static_cast<Cell::Kind>(kind);
            bool read = false;
            switch (c.cell.kind) {
                case Cell::Kind::Int:
                    read = r.get(c.cell.integer);
                    break;
                case Cell::Kind::Float:
                case Cell::Kind::DateSerial:
                    read = r.get(c.cell.number);
                    break;
                case Cell::Kind::Bool: {
                    std::uint8_t b = 0;
                    read = r.get(b);
                    c.cell.boolean = b != 0;
                    break;
                }
                case Cell::Kind::String:
                case Cell::Kind::IsoText:
                case Cell::Kind::Error:
                    read = r.text(c.cell.text);
                    break;
                default:
                    read = false;
            }
            if (!read) return damaged();
            sheet.cells.push_back(std::move(c));
        }
        // Sorted again here, so the rows-and-columns range is rebuilt on this side rather than
        // taken from the child.
        finish_sheet(sheet);
        workbook->sheets.emplace_back(std::move(sheet));
    }
    return workbook;
}

}  // namespace

OpenResult open_xls(const std::string& path, const Limits& limits) {
    int fds[2];
    // O_CLOEXEC keeps the pipe from leaking into programs the parent starts later.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(text::os_error(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(text::os_error(err));
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Soft and hard limits are equal; once the child has used that much CPU time, the kernel
        // ends it. The parent then sees an abnormal exit.
        const rlimit cpu{limits.xls_cpu_seconds, limits.xls_cpu_seconds};
        ::setrlimit(RLIMIT_CPU, &cpu);
        std::string out;
        try {
            out = encode_workbook(path, limits);
        } catch (...) {
            Writer w;
            w.u8(1);
            w.text("the workbook is too big to read");
            out = w.bytes();
        }
        std::size_t done = 0;
        // Loops over partial writes and EINTR. A failed write exits with 1, and the parent reports
        // that as a reader failure. _exit skips the parent's exit handlers and destructors copied
        // into the child.
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);

    // The parent has closed its own write end, so a read returns end of file once the child exits
    // and its end closes.
    std::string answer;
    bool timed_out = false;
    // One deadline covers the whole answer, not each read.
    const auto deadline = std::chrono::steady_clock::now() + limits.xls_timeout;
    char buf[65536];
    while (true) {
        // Rounded up, so a fraction of a millisecond left still polls instead of timing out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        // Waits at most a second at a time before checking the deadline again.
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the answer. Whatever arrived so far is then judged by
        // the exit status and the decoder.
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Only a timed-out child is killed. waitpid reaps the child in every case, retrying on EINTR.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::unexpected("the xls reader took too long on this file");
    // A nonzero exit, or death by signal (CPU limit, crash), fails the open even if part of an
    // answer arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected("the xls reader failed on this file; it may be damaged");
    }
    return decode_workbook(answer, limits);
}

}  // namespace brisko::executor::spreadsheet
