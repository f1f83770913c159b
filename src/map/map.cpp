#include "map/map.hpp"
#include "diagnostics/diagnostic_line.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

const char* const not_provided = "Not provided";

std::ifstream open_or_throw(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) {
        throw std::runtime_error("Could not open file");
    }
    return file;
}

std::string count_of(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

MAP::MAP(const IntMatrix& matrix)
    : filepath(not_provided),
      filename(not_provided),
      n_cols(static_cast<int32_t>(matrix.cols())),
      n_rows(static_cast<int32_t>(matrix.rows())) {
    columns.reserve(static_cast<std::size_t>(n_cols));
    for (int32_t c = 0; c < n_cols; ++c) {
        const auto column = matrix.col(c);
        columns.emplace_back(c, std::vector<int32_t>(column.data(), column.data() + n_rows));
    }
    index_cells();
}

MAP::MAP(std::string path) : filepath(std::move(path)) {
    const auto last_slash = filepath.rfind('/');
    filename = last_slash == std::string::npos ? filepath : filepath.substr(last_slash + 1);
    if (!exists()) {
        write_diagnostic_line("\x1b[1;31mmap \"" + filename + "\" does not exist\x1b[0m");
    }
    read_csv();
    n_cols = static_cast<int32_t>(columns.size());
    n_rows = static_cast<int32_t>(columns.front().second.size());
    index_cells();
}

void MAP::index_cells() {
    cell_values.reserve(static_cast<std::size_t>(n_cols) * static_cast<std::size_t>(n_rows));
    for (const auto& [c, values] : columns) {
        for (int32_t r = 0; r < n_rows; ++r) {
            if (values[static_cast<std::size_t>(r)] == 1) {
                water_cells.emplace_back(r, c);
            }
        }
        cell_values.insert(cell_values.end(), values.begin(), values.end());
    }
}

bool MAP::exists() const {
    std::ifstream file(filepath);
    return file.good();
}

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

void MAP::read_csv() {
    std::string line;
    {
        std::ifstream file = open_or_throw(filepath);
        std::getline(file, line);
        std::istringstream scan(line);
        bool detected = false;
        int32_t value = 0;
        while (scan >> value) {
            const int next = scan.peek();
            if (next == ',' || next == ' ' || next == ';') {
                delimiter = static_cast<char>(next);
                detected = true;
                break;
            }
            scan.get();
        }
        if (!detected) {
            throw std::runtime_error("Could not recognise delimiter in map");
        }
    }

    std::ifstream file = open_or_throw(filepath);
    std::getline(file, line);
    {
        std::istringstream fields(line);
        std::string field;
        for (int32_t k = 0; std::getline(fields, field, delimiter); ++k) {
            columns.emplace_back(k, std::vector<int32_t>());
        }
    }

    // A row with fewer values than columns would leave ragged columns; it is reported once every
    // line is read, so that an over-long line still fails with the range error first. The report
    // gives the file line as well as the map row, since blank lines add no row.
    std::size_t row = 0;
    std::size_t line_number = 0;
    std::size_t short_row = 0;
    std::size_t short_row_line = 0;
    std::size_t short_row_values = 0;
    bool has_short_row = false;
    do {
        ++line_number;
        std::istringstream values(line);
        std::size_t n = 0;
        int32_t value = 0;
        while (values >> value) {
            columns.at(n).second.push_back(value);
            if (values.peek() == delimiter) {
                values.get();
            }
            ++n;
        }
        if (n == 0) {
            continue;
        }
        if (n < columns.size() && !has_short_row) {
            has_short_row = true;
            short_row = row;
            short_row_line = line_number;
            short_row_values = n;
        }
        ++row;
    } while (std::getline(file, line));

    if (has_short_row) {
        throw std::runtime_error("Short row in map: row " + std::to_string(short_row) + " (line " +
                                 std::to_string(short_row_line) + " of the file) holds " +
                                 count_of(short_row_values, "value") + ", but the first line has " +
                                 count_of(columns.size(), "field"));
    }
}
