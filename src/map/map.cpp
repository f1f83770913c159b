#include "map/map.hpp"
#include "memory/huge_pages.hpp"
#include "diagnostics/diagnostic_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

namespace {

const char* const not_provided = "Not provided";
const std::string_view byte_order_mark = "\xEF\xBB\xBF";

MapInterruptCheck interrupt_check = nullptr;

/// After a call failed with EINTR: ends the reading when the check says so, else lets it retry.
void on_interrupted_wait() {
    if (interrupt_check != nullptr && interrupt_check()) {
        throw MapReadInterrupted();
    }
}

/// A file opened for reading and closed when this goes; not open when the path cannot be opened
/// or names a directory.
class InputFile {
public:
    explicit InputFile(const std::string& path) : descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // Opening a FIFO waits for a writer; a signal ends that wait with EINTR.
        while (descriptor < 0 && errno == EINTR) {
            on_interrupted_wait();
            descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        struct stat status {};
        if (descriptor >= 0 && (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode))) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    ~InputFile() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const { return descriptor >= 0; }

    /// Everything from here to the end of the file, or nothing when reading fails.
    std::optional<std::string> read_to_end() {
        std::string contents;
        char block[1 << 16];
        for (;;) {
            const ssize_t got = ::read(descriptor, block, sizeof block);
            if (got > 0) {
                contents.append(block, static_cast<std::size_t>(got));
            } else if (got == 0) {
                return contents;
            } else if (errno == EINTR) {
                on_interrupted_wait();
            } else {
                return std::nullopt;
            }
        }
    }

private:
    int descriptor;
};

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Formatted reading of a 32-bit integer from position, as an input stream reads one: white space
/// skipped, an optional sign, decimal digits. Nothing when no digit comes or the value does not
/// fit; otherwise position ends just after the last digit.
std::optional<int32_t> read_integer(std::string_view line, std::size_t& position) {
    std::size_t i = position;
    while (i < line.size() && is_white_space(line[i])) {
        ++i;
    }
    const bool negative = i < line.size() && line[i] == '-';
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) {
        ++i;
    }
    const std::size_t digits = i;
    int64_t magnitude = 0;
    for (; i < line.size() && is_digit(line[i]); ++i) {
        magnitude = std::min<int64_t>(10 * magnitude + (line[i] - '0'), int64_t{1} << 32);  // saturates
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (i == digits || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    position = i;
    return static_cast<int32_t>(value);
}

/// The first comma, space or semicolon that directly follows an integer of the first line; any
/// other single character after an integer is stepped over.
std::optional<char> detect_delimiter(std::string_view first_line) {
    std::size_t i = 0;
    while (read_integer(first_line, i) && i < first_line.size()) {
        const char next = first_line[i];
        if (next == ',' || next == ' ' || next == ';') {
            return next;
        }
        ++i;
    }
    return std::nullopt;
}

/// Fields of the first line: one more than its delimiters, less one for a delimiter at its end.
std::size_t count_fields(std::string_view first_line, char delimiter) {
    std::size_t fields = 1;
    for (const char c : first_line) {
        fields += c == delimiter;
    }
    return first_line.back() == delimiter ? fields - 1 : fields;
}

/// True for a line after the first that is no row at all: blank, a comment beginning with '#', or
/// without a single field that begins (after white space) with an optional sign and a digit.
bool holds_no_row(std::string_view line, char delimiter) {
    std::size_t first = 0;
    while (first < line.size() && is_white_space(line[first])) {
        ++first;
    }
    if (first == line.size() || line[first] == '#') {
        return true;
    }
    for (std::size_t start = 0;; ++start) {
        std::size_t i = start;
        while (i < line.size() && is_white_space(line[i])) {
            ++i;
        }
        if (i < line.size() && (line[i] == '-' || line[i] == '+')) {
            ++i;
        }
        if (i < line.size() && is_digit(line[i])) {
            return false;
        }
        start = line.find(delimiter, start);
        if (start == std::string_view::npos) {
            return true;
        }
    }
}

std::string count_of(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

/// The error that reading a value into column n of a map with n_fields columns raises: the one
/// that checked element access into a vector of n_fields columns gives.
[[noreturn]] void throw_beyond_last_field(std::size_t n, std::size_t n_fields) {
    throw std::out_of_range("vector::_M_range_check: __n (which is " + std::to_string(n) +
                            ") >= this->size() (which is " + std::to_string(n_fields) + ")");
}

}  // namespace

void set_map_interrupt_check(MapInterruptCheck check) { interrupt_check = check; }

MAP::MAP(const IntMatrix& matrix) : filepath(not_provided), filename(not_provided) {
    constexpr Eigen::Index largest = std::numeric_limits<int32_t>::max();
    if (matrix.rows() > largest || matrix.cols() > largest) {
        throw std::bad_alloc();
    }
    n_cols = static_cast<int32_t>(matrix.cols());
    n_rows = static_cast<int32_t>(matrix.rows());
    columns.reserve(static_cast<std::size_t>(n_cols));
    for (int32_t c = 0; c < n_cols; ++c) {
        const auto column = matrix.col(c);
        columns.emplace_back(c, std::vector<int32_t>(column.data(), column.data() + n_rows));
    }
    index_cells();
}

MAP::MAP(std::string path) : filepath(std::move(path)) {
    // The operating system would read the path only up to a NUL: another file than the one named.
    if (filepath.find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null byte");
    }
    const auto last_slash = filepath.rfind('/');
    filename = last_slash == std::string::npos ? filepath : filepath.substr(last_slash + 1);
    InputFile file(filepath);
    std::optional<std::string> contents;
    if (file.is_open()) {
        contents = file.read_to_end();
    }
    if (!contents) {
        write_diagnostic_line("\x1b[1;31mmap \"" + filename + "\" does not exist\x1b[0m");
        throw std::runtime_error("Could not open file");
    }
    read_csv(*contents);
    n_cols = static_cast<int32_t>(columns.size());
    n_rows = static_cast<int32_t>(columns.front().second.size());
    index_cells();
}

void MAP::index_cells() {
    cell_values.reserve(static_cast<std::size_t>(n_cols) * static_cast<std::size_t>(n_rows));
    advise_huge_pages(cell_values.data(), cell_values.capacity() * sizeof(int32_t));
    for (const auto& [c, values] : columns) {
        for (int32_t r = 0; r < n_rows; ++r) {
            if (values[static_cast<std::size_t>(r)] == 1) {
                water_cells.emplace_back(r, c);
            }
        }
        cell_values.insert(cell_values.end(), values.begin(), values.end());
    }
}

bool MAP::exists() const { return InputFile(filepath).is_open(); }

void MAP::print() const {
    std::cout << "map \"" << filepath << "\"" << std::endl;
    const std::size_t n = columns.at(0).second.size();
    std::vector<std::string> lines(n);
    for (const auto& column : columns) {
        for (std::size_t k = 0; k < column.second.size(); ++k) {
            lines[k] += column.second[k] != 0 ? '1' : '0';
        }
    }
    for (const auto& line : lines) {
        std::cout << line << std::endl;
    }
}

void MAP::read_csv(std::string_view contents) {
    if (contents.substr(0, byte_order_mark.size()) == byte_order_mark) {
        contents.remove_prefix(byte_order_mark.size());
    }
    const std::string_view first_line = contents.substr(0, contents.find('\n'));
    const std::optional<char> detected = detect_delimiter(first_line);
    if (!detected) {
        throw std::runtime_error("Could not recognise delimiter in map");
    }
    delimiter = *detected;
    // Columns are made as values arrive, so memory follows what the file holds, not what its
    // first line's delimiters promise.
    const std::size_t n_fields = count_fields(first_line, delimiter);

    // Every line that may hold a row is read as one, so a row that cannot be read is refused
    // instead of vanishing and moving the rows below it up. A short row is reported once every
    // line is read, so that an over-long line still fails with the range error first; the report
    // gives the file line as well as the map row, since skipped lines add no row.
    std::size_t row = 0;
    std::optional<std::string> short_row;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < contents.size();) {
        const std::size_t end = std::min(contents.find('\n', start), contents.size());
        const std::string_view line = contents.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (line_number > 1 && holds_no_row(line, delimiter)) {
            continue;
        }
        std::size_t n = 0;
        std::size_t position = 0;
        while (const std::optional<int32_t> value = read_integer(line, position)) {
            if (n >= n_fields) {
                throw_beyond_last_field(n, n_fields);
            }
            while (columns.size() <= n) {
                columns.emplace_back(static_cast<int32_t>(columns.size()), std::vector<int32_t>());
            }
            columns[n].second.push_back(*value);
            if (position < line.size() && line[position] == delimiter) {
                ++position;
            }
            ++n;
        }
        if (n < n_fields && !short_row) {
            short_row = "Short row in map: row " + std::to_string(row) + " (line " + std::to_string(line_number) +
                        " of the file) holds " + count_of(n, "value") + ", but the first line has " +
                        count_of(n_fields, "field");
        }
        ++row;
    }
    if (short_row) {
        throw std::runtime_error(*short_row);
    }
}
