#include "basic_simulator/particle_matrix.hpp"

#include <algorithm>

void ParticleMatrix::assign(const Eigen::Matrix<double, 2, Eigen::Dynamic>& positions) {
    if (positions.cols() > capacity()) {
        reserve(positions.cols());
    }
    count = positions.cols();
    std::copy(positions.data(), positions.data() + positions.size(), storage.begin());
}

void ParticleMatrix::reserve(Eigen::Index columns) {
    std::vector<double> larger(static_cast<std::size_t>(2 * columns));
    std::copy(storage.begin(), storage.begin() + 2 * count, larger.begin());
    if (pinned) {
        retired.push_back(std::move(storage));
        pinned = false;
    }
    storage = std::move(larger);
}
