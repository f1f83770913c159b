/*
 * Replaces or enlarges the columns' storage: assign calls reserve only when the values do not fit,
 * and reserve updates capacity but leaves count to its callers.
 */
#include "basic_simulator/particle_matrix.hpp"

#include <algorithm>
#include <new>

template <typename Scalar, int Rows>
void ParticleColumns<Scalar, Rows>::assign(const Columns& values) {
    if (values.cols() > capacity) {
        reserve(values.cols());
    }
    count = values.cols();
    std::copy(values.data(), values.data() + values.size(), storage.get());
}

template <typename Scalar, int Rows>
void ParticleColumns<Scalar, Rows>::reserve(Eigen::Index columns) {
    const std::size_t bytes = static_cast<std::size_t>(Rows * columns) * sizeof(Scalar);
    if (!pinned) {
        // On failure realloc leaves the present storage as it was.
        void* const grown = std::realloc(storage.get(), bytes);
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        // realloc has already disposed of the old block, so ownership is dropped first; reset
        // alone would free it twice.
        static_cast<void>(storage.release());
        storage.reset(static_cast<Scalar*>(grown));
    } else {
        Buffer larger(static_cast<Scalar*>(std::malloc(bytes)));
        if (!larger) {
            throw std::bad_alloc();
        }
        std::copy(storage.get(), storage.get() + Rows * count, larger.get());
        // If push_back throws, storage, count and capacity are still unchanged.
        retired.push_back(std::move(storage));
        storage = std::move(larger);
        // No outside reader has the new block yet, so the next growth may use realloc again.
        pinned = false;
    }
    capacity = columns;
}

template class ParticleColumns<double, 2>;
template class ParticleColumns<int64_t, 1>;
template class ParticleColumns<uint8_t, 1>;
