#include "basic_simulator/particle_matrix.hpp"

#include <algorithm>
#include <new>

void ParticleMatrix::assign(const Eigen::Matrix<double, 2, Eigen::Dynamic>& positions) {
    if (positions.cols() > capacity) {
        reserve(positions.cols());
    }
    count = positions.cols();
    std::copy(positions.data(), positions.data() + positions.size(), storage.get());
}

void ParticleMatrix::reserve(Eigen::Index columns) {
    const std::size_t bytes = static_cast<std::size_t>(2 * columns) * sizeof(double);
    if (!pinned) {
        // On failure realloc leaves the present storage as it was.
        void* const grown = std::realloc(storage.get(), bytes);
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        static_cast<void>(storage.release());
        storage.reset(static_cast<double*>(grown));
    } else {
        Buffer larger(static_cast<double*>(std::malloc(bytes)));
        if (!larger) {
            throw std::bad_alloc();
        }
        std::copy(storage.get(), storage.get() + 2 * count, larger.get());
        retired.push_back(std::move(storage));
        storage = std::move(larger);
        pinned = false;
    }
    capacity = columns;
}
