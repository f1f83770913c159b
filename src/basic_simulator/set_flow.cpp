#include "basic_simulator/basic_simulator.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

/// Whether any element of input lies in the storage of target.
bool overlaps(const FlowInput& input, const RealMatrix& target) {
    // An empty input has no last element to take the address of.
    if (input.size() == 0 || target.size() == 0) {
        return false;
    }
    const double* const last =
        input.data() + (input.rows() - 1) * input.innerStride() + (input.cols() - 1) * input.outerStride();
    // With a negative stride the last element lies below the first.
    const double* const low = std::min(input.data(), last);
    const double* const high = std::max(input.data(), last);
    // std::less orders pointers into unrelated arrays, which the built-in < does not guarantee.
    const std::less<const double*> before;
    return !before(high, target.data()) && before(low, target.data() + target.size());
}

}  // namespace

void SIMULATOR::set_flow(const FlowInput& column_flow, const FlowInput& row_flow) {
    if (!episode_ready) {
        throw std::runtime_error("set_flow needs an episode: call reset first");
    }
    const std::string expected = shape_text(map.n_cols, map.n_rows);
    for (const auto& [name, flow] : {std::pair<const char*, const FlowInput*>{"_u", &column_flow}, {"_v", &row_flow}}) {
        if (flow->rows() != map.n_cols || flow->cols() != map.n_rows) {
            throw std::invalid_argument(std::string(name) + " has shape " + shape_text(flow->rows(), flow->cols()) +
                                        ", but the flow of this map has shape " + expected +
                                        " (n_cols x n_rows)");
        }
    }
    // Every cell is written: none waits for complete_flow.
    flow_partial_step = -1;
    // A component given as a view of u or v itself (swapped, transposed) is read whole before
    // either is written.
    if (overlaps(column_flow, u) || overlaps(column_flow, v) || overlaps(row_flow, u) || overlaps(row_flow, v)) {
        const RealMatrix column_copy = column_flow;
        const RealMatrix row_copy = row_flow;
        u = column_copy;
        v = row_copy;
        return;
    }
    u = column_flow;
    v = row_flow;
}
