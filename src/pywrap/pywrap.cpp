/*
 * Makes SIMULATOR usable from Python as the class pelagrin. Type casters first turn Python
 * arguments into small wrapper structs and refuse bad ones, so errors there are raised before a
 * bound lambda runs; the lambda then takes a hold on the simulator under the call's name and
 * forwards the values. Results leave in two ways: array properties are read-only windows on
 * storage the simulator owns, while run_episodes returns arrays that own their data. Conversions
 * and checks need the interpreter lock, so they come before the point where a long call releases
 * it, and result arrays are built after it is taken back.
 */
#include "basic_simulator/basic_simulator.hpp"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Python 3.13 entry points that pybind11 references, made weak so that an older interpreter can
// load the file far enough to reach the version check instead of failing on an undefined symbol.
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict

namespace py = pybind11;

/// A read-only window on a simulator matrix, handed to Python as a NumPy view.
template <typename Scalar, bool OneDimensional = false>
struct ReadOnlyView {
    // Not owned. It may be null when there are no elements, which the caster for this type
    // handles.
    const Scalar* data;
    // For a one-dimensional view this is the length, whichever dimension the source stores it in.
    py::ssize_t rows;
    // Not used when OneDimensional is true; such callers pass 1.
    py::ssize_t cols;
};

// Meant for matrices stored column by column without gaps: only the address and the two sizes are
// passed on, and the caster derives the strides from the row count.
template <typename Matrix>
ReadOnlyView<typename Matrix::Scalar> view_of(const Matrix& matrix) {
    return {matrix.data(), matrix.rows(), matrix.cols()};
}

/// The simulator of a Python instance whose __init__ completed. Methods and properties take self
/// as this, so an instance made by __new__ alone, or left behind by a failed __init__, is refused
/// instead of being run on memory that holds no simulator.
struct Initialised {
    // Refers to the object inside the Python instance, so it must not be kept beyond the call
    // whose argument keeps that instance alive.
    SIMULATOR& simulator;
};

/// The path of a map file as bytes: from str (encoded as the file system encodes names, so a
/// name that os.listdir gave with surrogate escapes names the same file), bytes, bytearray or
/// os.PathLike.
struct MapPath {
    // The member has the same name in MapMatrix, because construct_from moves map.value into the
    // simulator for either type.
    std::string value;
};

/// The matrix of a map, from anything NumPy turns into a one- or two-dimensional array.
struct MapMatrix {
    IntMatrix value;
};

/// The sources of reset_with_sources, from a 2 x N array of integers (row; column) of any integer dtype.
struct GivenSources {
    SourceCells value;
};

// One-dimensional whole numbers from Python, widened to int64. Having a type of its own lets the
// caster refuse floating-point input, which a force-cast int64 array argument would silently
// truncate, 2.9 becoming 2.
struct ReleaseCounts {
    std::vector<int64_t> value;
};

namespace {

// The shape as Python prints it, such as (2, 5) or (7,), for error messages. It runs Python code,
// so the interpreter lock must be held.
std::string shape_of(const py::array& values) {
    return py::repr(values.attr("shape")).cast<std::string>();
}

// Converts in three steps: refuse a wrong shape or dtype, clamp 8-byte unsigned input, and cast
// all other integers directly. Column k of the result is source k, with its row at index 0 and its
// column at index 1. An integer array of shape (2, 0) is accepted and gives no sources.
SourceCells source_cells(const py::array& given) {
    // The dimension count is tested first, since asking for shape(0) of a zero-dimensional array
    // would itself raise an index error with a less useful message.
    if (given.ndim() != 2 || given.shape(0) != 2) {
        throw py::value_error("_sources must be a 2 x N array of (row; column), got shape " + shape_of(given));
    }
    // NumPy's kind is 'i' for signed and 'u' for unsigned integers of every width. Booleans ('b')
    // and floats ('f') are refused, and so is [[], []], because NumPy makes empty lists float64.
    const char kind = given.dtype().kind();
    if (kind != 'i' && kind != 'u') {
        throw py::value_error("_sources must hold integers, got dtype " + py::str(given.dtype()).cast<std::string>());
    }
    SourceCells cells(2, given.shape(1));
    // Only 8-byte unsigned values can exceed int64. Narrower unsigned types fit and take the plain
    // cast further down.
    if (kind == 'u' && given.itemsize() == 8) {
        // Beyond the int64 range is off the map anyway: saturate rather than wrap to a cell.
        const auto wide = py::array_t<uint64_t>::ensure(given);
        if (!wide) {
            throw py::error_already_set();
        }
        const auto values = wide.unchecked<2>();
        for (py::ssize_t k = 0; k < values.shape(1); ++k) {
            for (py::ssize_t i = 0; i < 2; ++i) {
                // The minimum is taken in uint64_t, so the cast that follows is in range:
                // 18446744073709551615 becomes 9223372036854775807, while 7 stays 7.
                cells(i, k) = static_cast<int64_t>(std::min<uint64_t>(values(i, k), std::numeric_limits<int64_t>::max()));
            }
        }
        return cells;
    }
    // Each integer dtype that gets here fits in int64, so forcing the cast loses nothing.
    const auto cast = py::array_t<int64_t, py::array::forcecast>::ensure(given);
    if (!cast) {
        throw py::error_already_set();
    }
    const auto values = cast.unchecked<2>();
    for (py::ssize_t k = 0; k < values.shape(1); ++k) {
        cells(0, k) = values(0, k);
        cells(1, k) = values(1, k);
    }
    return cells;
}

}  // namespace

namespace pybind11::detail {

// Converts in one direction only: there is a cast to Python but no load, so a view can be returned
// from a bound function and not taken as an argument.
template <typename Scalar, bool OneDimensional>
struct type_caster<ReadOnlyView<Scalar, OneDimensional>> {
    static constexpr auto name = const_name("numpy.ndarray[") + npy_format_descriptor<Scalar>::name +
                                 const_name<OneDimensional>("[m, 1]]", "[m, n]]");

    // A column-major view with the simulator object as its base, so the simulator outlives it.
    static handle cast(const ReadOnlyView<Scalar, OneDimensional>& view, return_value_policy, handle parent) {
        // Static because the array keeps this address after the function returns. It stands in
        // only where there are no elements, so nothing is read through it.
        static const Scalar no_elements{};  // NumPy only keeps the base of an array with a data pointer
        const Scalar* data = view.data != nullptr ? view.data : &no_elements;
        const auto item = static_cast<py::ssize_t>(sizeof(Scalar));
        // Strides are in bytes. A 3 x 4 matrix of doubles gets 8 and 24: the next row is one
        // element on, the next column three. Passing parent as the base is also what stops
        // pybind11 from copying the data.
        array result = OneDimensional ? array_t<Scalar>({view.rows}, {item}, data, parent)
                                      : array_t<Scalar>({view.rows, view.cols}, {item, item * view.rows}, data, parent);
        // pybind11 marks an array whose base is not itself an array as writeable, so the flag is
        // cleared here; without this, Python code could overwrite the simulator's state through
        // the view.
        array_proxy(result.ptr())->flags &= ~npy_api::NPY_ARRAY_WRITEABLE_;
        return result.release();
    }
};

// Finds the SIMULATOR behind self and hands it on as an Initialised. Every bound method and
// property goes through this check before its lambda runs.
template <>
struct type_caster<Initialised> {
    static constexpr auto name = const_name<SIMULATOR>();
    template <typename>
    using cast_op_type = Initialised;

    // Two kinds of refusal: an object of another type returns false, so pybind11 reports
    // mismatched arguments, while a pelagrin instance without a simulator raises a TypeError that
    // names the cause.
    bool load(handle src, bool) {
        if (!isinstance<SIMULATOR>(src)) {
            return false;
        }
        auto* const self = reinterpret_cast<instance*>(src.ptr());
        // pybind11 marks the holder as constructed only after the constructor's factory has
        // delivered a simulator, which makes that flag the test for a completed __init__. The
        // value pointer is therefore taken only after the flag has been checked.
        const value_and_holder held = self->get_value_and_holder(get_type_info(typeid(SIMULATOR)));
        if (!held.holder_constructed()) {
            throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                             " object is not initialised: pelagrin.__init__ did not complete");
        }
        simulator = held.value_ptr<SIMULATOR>();
        return true;
    }
    // Used only after load has returned true, so the pointer is set.
    operator Initialised() { return Initialised{*simulator}; }

private:
    SIMULATOR* simulator = nullptr;
};

template <>
struct type_caster<MapPath> {
    PYBIND11_TYPE_CASTER(MapPath, const_name("str"));

    // Brings each accepted form down to a bytes-like object in steps: os.PathLike to str or bytes,
    // then str to bytes, then the raw bytes to std::string. Failures inside Python calls are
    // passed on as they are, not turned into a mismatch.
    bool load(handle src, bool) {
        object path = reinterpret_borrow<object>(src);
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !PyByteArray_Check(src.ptr())) {
            // An array or a list has no __fspath__ and is no path; returning false lets pybind11
            // go on to the constructor that takes a matrix.
            if (!hasattr(src, "__fspath__")) {
                return false;
            }
            path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
            if (!path) {
                throw error_already_set();
            }
        }
        // Tests path and not src, so that a str returned by __fspath__, as pathlib.Path does, is
        // encoded in the same way as one given directly.
        if (PyUnicode_Check(path.ptr())) {
            path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
            if (!path) {
                throw error_already_set();
            }
        }
        // By now the object is bytes or bytearray, which the string caster copies unchanged.
        // Giving it a str would encode as UTF-8 instead and fail on surrogate escapes.
        make_caster<std::string> bytes;
        if (!bytes.load(path, false)) {
            return false;
        }
        value.value = cast_op<std::string&&>(std::move(bytes));
        return true;
    }
};

template <>
struct type_caster<MapMatrix> {
    PYBIND11_TYPE_CASTER(MapMatrix, make_caster<IntMatrix>::name);

    // pybind11 tries the overloads first without conversion and then with it. In the first round
    // only an int32 array is taken, and lists or other dtypes wait for the second.
    bool load(handle src, bool convert) {
        if (!convert && !isinstance<array_t<int32_t>>(src)) {
            return false;
        }
        const array values = array::ensure(src);
        if (!values) {
            return false;
        }
        // The map counts rows and columns in 32 bits: refuse before anything is allocated.
        for (py::ssize_t k = 0; values.ndim() <= 2 && k < values.ndim(); ++k) {
            // Sizes are tested even when there are no elements: an array of shape (2147483648, 0)
            // takes no memory in NumPy, yet its row count does not fit int32_t. Arrays of more
            // than two dimensions skip the loop and are left to the Eigen caster below, which does
            // not accept them.
            if (values.shape(k) > std::numeric_limits<int32_t>::max()) {
                const auto shape = repr(values.attr("shape")).cast<std::string>();
                const auto message = "a map matrix of shape " + shape + " is impossible: at most 2147483647 rows and columns";
                PyErr_SetString(PyExc_MemoryError, message.c_str());
                throw error_already_set();
            }
        }
        // A one-dimensional array of n values becomes an n x 1 matrix here, that is, a map with a
        // single column.
        make_caster<IntMatrix> matrix;
        if (!matrix.load(values, convert)) {
            return false;
        }
        value.value = cast_op<IntMatrix&&>(std::move(matrix));
        return true;
    }
};

/// The argument as an array: an array, or with conversion allowed anything NumPy turns into one;
/// an empty array where pybind11 should try the next overload.
inline array given_array(handle src, bool convert) {
    // The empty array returned here carries no Python error, so callers can test it and return
    // false.
    if (!convert && !isinstance<array>(src)) {
        return reinterpret_steal<array>(handle());
    }
    return array::ensure(src);
}

template <>
struct type_caster<GivenSources> {
    PYBIND11_TYPE_CASTER(GivenSources, const_name("numpy.ndarray[numpy.int64[2, n]]"));

    bool load(handle src, bool convert) {
        const array given = given_array(src, convert);
        if (!given) {
            return false;
        }
        // source_cells throws on a wrong shape or dtype, so the caller sees a ValueError saying
        // what is wrong and not pybind11's general message about incompatible arguments.
        value.value = source_cells(given);
        return true;
    }
};

template <>
struct type_caster<ReleaseCounts> {
    PYBIND11_TYPE_CASTER(ReleaseCounts, const_name("numpy.ndarray[numpy.int64[n]]"));

    bool load(handle src, bool convert) {
        const array given = given_array(src, convert);
        if (!given) {
            return false;
        }
        const char kind = given.dtype().kind();
        // An empty list is refused as well, because NumPy makes it float64. An empty array of an
        // integer dtype passes and gives no counts.
        if (given.ndim() != 1 || (kind != 'i' && kind != 'u')) {
            throw value_error("_counts must be a 1-dimensional array of whole numbers, got shape " + shape_of(given) +
                              " of " + str(given.dtype()).cast<std::string>());
        }
        // Unsigned values beyond int64 saturate, and are refused as too many.
        const object wide = kind == 'u' ? given.attr("clip")(0, std::numeric_limits<int64_t>::max()) : object(given);
        // The c_style flag matters because the values are read below as one consecutive run; a
        // strided input such as a[::2] is first made contiguous.
        const auto counts = array_t<int64_t, array::forcecast | array::c_style>::ensure(wide);
        if (!counts) {
            throw error_already_set();
        }
        value.value.assign(counts.data(), counts.data() + counts.size());
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

/// Builds the simulator from a map given as a path or a matrix, and the ten parameters.
template <typename Map>
auto construct_from() {
    // Shared by both constructors, so the parameter order here must match the py::arg lists in the
    // module definition. The unique_ptr passes to pybind11's holder; if an exception is thrown, no
    // holder is constructed, and the caster for Initialised then refuses the instance.
    return py::init([](Map map, double dt, double kw, double kc, double gamma, double flow, int32_t number_of_sources,
                       int32_t max_contamination_value, int32_t source_fuel, int32_t random_seed, bool triangular) {
        // Only the interruption needs handling here. Other standard exceptions are translated by
        // pybind11, for example std::runtime_error to RuntimeError, std::invalid_argument to
        // ValueError and std::bad_alloc to MemoryError.
        try {
            return std::make_unique<SIMULATOR>(std::move(map.value), dt, kw, kc, gamma, flow, number_of_sources,
                                               max_contamination_value, source_fuel, random_seed, triangular);
        } catch (const MapReadInterrupted&) {
            throw py::error_already_set();  // the interrupt check left Python's exception set
        }
    });
}

/// A signal during a wait on a map file runs Python's handler; its exception (KeyboardInterrupt
/// for Ctrl-C) ends the wait. Called with the interpreter lock held: construction keeps it.
bool python_signal_raised() { return PyErr_CheckSignals() != 0; }

/// A flow component as float64 whose elements the simulator can read in place: the array itself
/// when its strides allow, else an aligned column-major copy.
py::array_t<double> readable_flow(const char* name, const py::array_t<double, py::array::forcecast>& given) {
    if (given.ndim() != 2) {
        throw py::value_error(std::string(name) + " must be a 2-dimensional array, got shape " + shape_of(given));
    }
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // The strides must be non-negative multiples of 8 bytes, since flow_input expresses them as
    // whole element counts. A reversed array such as u[::-1] has a negative stride, and a double
    // field in a 12-byte record has a stride of 12, so both are copied.
    const bool in_place = (given.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 && given.strides(0) >= 0 &&
                          given.strides(1) >= 0 && given.strides(0) % item == 0 && given.strides(1) % item == 0;
    if (in_place) {
        return given;
    }
    return py::module_::import("numpy").attr("array")(given, py::arg("dtype") = "float64", py::arg("order") = "F");
}

// Wraps the array without copying, so the array must outlive the result. Its strides must already
// be whole numbers of elements, which readable_flow ensures.
FlowInput flow_input(const py::array_t<double>& values) {
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // Eigen takes the outer stride (between columns) first and the inner one (between rows)
    // second, counted in elements. A C-ordered 3 x 4 array has byte strides 32 and 8, which gives
    // outer 1 and inner 4.
    return FlowInput(values.data(), values.shape(0), values.shape(1),
                     Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(values.strides(1) / item, values.strides(0) / item));
}

using Reals = py::array_t<double, py::array::forcecast | py::array::c_style>;
using Indices = py::array_t<int64_t, py::array::forcecast | py::array::c_style>;
// Held as py::ssize_t and not as the map's 32-bit counts, so that products are formed in the wider
// type: a 50000 x 50000 map has 2500000000 cells, more than int32_t can hold.
struct MapShape {
    py::ssize_t rows;
    py::ssize_t cols;
};

/// The values of records x n_rows x n_cols, in that (row-major) order.
std::vector<double> record_values(const char* name, const Reals& records, MapShape shape) {
    // The result is a flat vector that no longer carries its shape, so a mismatch with the map has
    // to be caught here. Zero records pass.
    if (records.ndim() != 3 || records.shape(1) != shape.rows || records.shape(2) != shape.cols) {
        throw py::value_error(std::string(name) + " must be records x n_rows x n_cols (n_rows x n_cols = " +
                              std::to_string(shape.rows) + " x " + std::to_string(shape.cols) + "), got shape " +
                              shape_of(records));
    }
    // Reals is contiguous in C order, so value (k, r, c) lands at (k * rows + r) * cols + c.
    return std::vector<double>(records.data(), records.data() + records.size());
}

/// The values of a C-ordered array, copied bytewise: an array NumPy did not align (one unpickled
/// from a buffer, say) is read without a misaligned load.
template <typename Scalar>
std::vector<Scalar> copied_values(const py::array_t<Scalar, py::array::forcecast | py::array::c_style>& values) {
    std::vector<Scalar> copy(static_cast<std::size_t>(values.size()));
    // An empty vector may have a null data pointer, which memcpy does not permit even for zero
    // bytes.
    if (!copy.empty()) {
        std::memcpy(copy.data(), values.data(), copy.size() * sizeof(Scalar));
    }
    return copy;
}

/// The values of an array in row-major order.
std::vector<double> values_of(const Reals& values) {
    return copied_values(values);
}

/// An array of `shape` and `strides` (in bytes; C order when none are given) that owns `values`,
/// moved into it.
template <typename Scalar>
py::array owning_array(std::vector<Scalar>&& values, std::vector<py::ssize_t> shape,
                       std::vector<py::ssize_t> strides = {}) {
    // The vector object goes to the heap so that it can outlive this function; moving into it
    // transfers the buffer without copying elements.
    auto* const owned = new std::vector<Scalar>(std::move(values));
    // The capsule becomes the base of the array, so the vector is deleted when the last array or
    // view that refers to it is gone.
    const py::capsule owner(owned, [](void* held) { delete static_cast<std::vector<Scalar>*>(held); });
    return py::array_t<Scalar>(std::move(shape), std::move(strides), owned->data(), owner);
}

/// Episodes x n_rows x n_cols owning `values`, each episode's matrix column-major as the simulator
/// holds it.
template <typename Scalar>
py::array episode_matrices(std::vector<Scalar>&& values, py::ssize_t episodes, MapShape shape) {
    const auto item = static_cast<py::ssize_t>(sizeof(Scalar));
    // The values must number episodes * rows * cols. With maps of 3 x 4 doubles the strides are
    // 96, 8 and 24 bytes: a whole matrix to the next episode, one element to the next row and
    // three to the next column.
    return owning_array(std::move(values), {episodes, shape.rows, shape.cols},
                        {item * shape.rows * shape.cols, item, item * shape.rows});
}

/// run_episodes' arguments as the batch its episodes start from.
EpisodeBatch episode_batch(const Indices& seeds, int64_t steps, bool gaussian,
                           const std::optional<GivenSources>& sources, const std::optional<Reals>& release_points,
                           const std::optional<ReleaseCounts>& release_counts, const std::optional<Reals>& wind,
                           const std::optional<Indices>& record, const std::optional<Reals>& weight,
                           const std::optional<Reals>& east, const std::optional<Reals>& north,
                           const std::optional<Reals>& cell_width, const std::optional<Reals>& cell_height,
                           double seconds) {
    // Filled step by step with copies, so that the batch can be run after the interpreter lock is
    // released. Every shape is checked before the data that depends on it is read.
    EpisodeBatch batch;
    if (seeds.ndim() != 1) {
        throw py::value_error("_seeds must be a 1-dimensional array, got shape " + shape_of(seeds));
    }
    for (const int64_t seed : copied_values(seeds)) {
        // Indices has already cast the seeds to int64. Without this test, the narrowing below
        // would turn 2147483648 into -2147483648 and run a different episode than the one asked
        // for.
        if (seed < std::numeric_limits<int32_t>::min() || seed > std::numeric_limits<int32_t>::max()) {
            throw py::value_error("_seeds must be 32-bit signed integers, got " + std::to_string(seed));
        }
        batch.seeds.push_back(static_cast<int32_t>(seed));
    }
    batch.steps = steps;
    batch.gaussian = gaussian;
    if (sources) {
        batch.sources = sources->value;
    }
    if (release_points.has_value() != release_counts.has_value()) {
        throw py::value_error("a release needs both _release_points and _release_counts");
    }
    if (release_points) {
        if (release_points->ndim() != 2 || release_points->shape(0) != 2) {
            throw py::value_error("_release_points must be a 2 x N array of (row; column) coordinates, got shape " +
                                  shape_of(*release_points));
        }
        const std::vector<double> points = copied_values(*release_points);
        // The copied buffer holds all rows and then all columns: for three points r0 r1 r2 c0 c1
        // c2. The RowMajor map reads it that way, so column k is the pair (r_k, c_k).
        batch.release_points = Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>>(
            points.data(), 2, release_points->shape(1));
        batch.release_counts = release_counts->value;
    }
    if (wind) {
        if (wind->ndim() != 1 || wind->shape(0) != 2) {
            throw py::value_error("_wind must hold 2 values (row component, column component), got shape " +
                                  shape_of(*wind));
        }
        const std::vector<double> components = copied_values(*wind);
        batch.wind = std::array<double, 2>{components[0], components[1]};
    }
    // The six schedule arrays are given all together or not at all. With none of them the batch
    // returns early with its schedule members untouched, and the seconds argument has no effect.
    const bool any_schedule = record || weight || east || north || cell_width || cell_height;
    if (!any_schedule) {
        return batch;
    }
    if (!(record && weight && east && north && cell_width && cell_height)) {
        throw py::value_error("a flow schedule needs all of _record, _weight, _east, _north, _cell_width and "
                              "_cell_height");
    }
    const auto episodes = static_cast<py::ssize_t>(batch.seeds.size());
    // Dimension counts are compared before the sizes, because shape(2) would raise on an array
    // with fewer dimensions.
    if (record->ndim() != 3 || weight->ndim() != 3 || record->shape(0) != episodes ||
        weight->shape(0) != episodes || record->shape(1) != weight->shape(1) || record->shape(2) != weight->shape(2)) {
        throw py::value_error("_record and _weight must both be episodes x steps x layers, got " + shape_of(*record) +
                              " and " + shape_of(*weight));
    }
    // A second dimension of 0 means that no such terms are given. For 4 episodes of 10 steps both
    // arrays may be 4 x 10 or 4 x 0, but not one of each.
    if (east->ndim() != 2 || north->ndim() != 2 || east->shape(0) != episodes || north->shape(0) != episodes ||
        east->shape(1) != north->shape(1) || (east->shape(1) != 0 && east->shape(1) != record->shape(1))) {
        throw py::value_error("_east and _north must both be episodes x steps (or episodes x 0), got " +
                              shape_of(*east) + " and " + shape_of(*north));
    }
    batch.scheduled = true;
    batch.schedule_steps = record->shape(1);
    batch.layers = record->shape(2);
    // Flattened in C order: the entry for episode e, step s and layer l is at (e * schedule_steps
    // + s) * layers + l.
    batch.record = copied_values(*record);
    batch.weight = values_of(*weight);
    if (east->shape(1) != 0) {
        batch.east = values_of(*east);
        batch.north = values_of(*north);
    }
    batch.cell_width = values_of(*cell_width);
    batch.cell_height = values_of(*cell_height);
    batch.seconds = seconds;
    return batch;
}

}  // namespace

PYBIND11_MODULE(pelagrin, m) {
    m.doc() = "optional module docstring";
    // The check is one pointer shared by all map reading in the process. It is installed before
    // the class is registered, so it is in place for any map read by a constructor called from
    // Python.
    set_map_interrupt_check(python_signal_raised);

    py::class_<SIMULATOR> simulator(m, "pelagrin");
    // The path constructor is registered first. Its caster turns away whatever is not str, bytes,
    // bytearray or path-like, so arrays and nested lists go on to the matrix constructor. The two
    // argument lists have the same defaults and should be changed together.
    simulator
        .def(construct_from<MapPath>(), py::arg("_filepath"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5,
             py::arg("_kc") = 1.0, py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000,
             py::arg("_random_seed") = -1, py::arg("_triangular") = false)
        .def(construct_from<MapMatrix>(), py::arg("base_matrix"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5,
             py::arg("_kc") = 1.0, py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000,
             py::arg("_random_seed") = -1, py::arg("_triangular") = false)
        .def(
            "step",
            [](Initialised self) {
                // The call guard has already released the interpreter lock, so other Python
                // threads may run during the step, and the hold is what keeps their calls off this
                // simulator. It needs a named variable: a temporary would end before step is
                // called.
                const auto hold = self.simulator.hold("step");
                self.simulator.step();
            },
            py::call_guard<py::gil_scoped_release>())
        .def(
            "reset",
            [](Initialised self, int32_t seed) {
                const auto hold = self.simulator.hold("reset");
                self.simulator.reset(seed);
            },
            py::arg("_seed") = -1, py::call_guard<py::gil_scoped_release>())
        .def(
            "get_normalized_density",
            [](Initialised self, bool gaussian) {
                const auto hold = self.simulator.hold("get_normalized_density");
                // The lambda returns by value, so the result is complete before the hold ends.
                // pybind11 converts it to a Python object only once the guard has taken the
                // interpreter lock back.
                return self.simulator.get_normalized_density(gaussian);
            },
            py::arg("gaussian") = true, py::call_guard<py::gil_scoped_release>());

    // Views, not copies. Their storage is never released while the simulator lives: matrices
    // sized by the map keep their storage, and outgrown particle storage that was viewed is kept.
    // A read during another thread's call is refused, since that call may be replacing the storage.
    const auto view = [&simulator](const char* name, auto read) {
        // Each getter captures read by value, since it outlives this registration code. Its result
        // reaches the ReadOnlyView caster with the Python instance as parent, which becomes the
        // base of the array.
        simulator.def_property_readonly(name, [read](Initialised self) {
            const auto hold = self.simulator.hold("a property read");
            return read(self.simulator);
        });
        // Names the property in Python's own messages, such as the one for an assignment.
        simulator.attr(name).attr("__set_name__")(simulator, name);
    };
    view("source_points", [](SIMULATOR& s) {
        // The pin comes before the address and sizes are taken, so the view describes the storage
        // as the pin leaves it. The particle properties below follow the same order.
        s.pin_sources();
        return view_of(s.source_points);
    });
    view("contamination_position", [](SIMULATOR& s) {
        s.contamination_position.pin();
        // 0 x 0 until the first reset, like the other episode matrices.
        const py::ssize_t rows = s.contamination_position.cols() > 0 || s.has_episode() ? 2 : 0;
        // Once there is an episode, zero particles give shape (2, 0), which differs from the (0,
        // 0) of a simulator that was never reset.
        return ReadOnlyView<double>{s.contamination_position.data(), rows, s.contamination_position.cols()};
    });
    view("density", [](SIMULATOR& s) { return view_of(s.density); });
    view("x", [](SIMULATOR& s) { return view_of(s.x); });
    view("y", [](SIMULATOR& s) { return view_of(s.y); });
    view("u", [](SIMULATOR& s) {
        s.view_flow();
        return view_of(s.u);
    });
    view("v", [](SIMULATOR& s) {
        s.view_flow();
        return view_of(s.v);
    });
    view("wind_speed", [](SIMULATOR& s) {
        return ReadOnlyView<double, true>{s.wind_speed.data(), s.wind_speed.size(), 1};
    });
    view("particle_id", [](SIMULATOR& s) {
        s.particle_id.pin();
        // There is one column per particle, so cols() is the length of the one-dimensional array.
        return ReadOnlyView<int64_t, true>{s.particle_id.data(), s.particle_id.cols(), 1};
    });

    // Additions after the original surface, so that its registration order stays as it was.
    simulator
        .def(
            "reset_with_sources",
            [](Initialised self, const GivenSources& sources, int32_t seed) {
                const auto hold = self.simulator.hold("reset_with_sources");
                self.simulator.reset_with_sources(sources.value, seed);
            },
            py::arg("_sources"), py::arg("_seed") = -1, py::call_guard<py::gil_scoped_release>())
        .def(
            "set_wind",
            [](Initialised self, const py::array_t<double, py::array::forcecast>& wind) {
                // Tested before the hold is taken, so a wrong shape is reported even while another
                // thread is using the simulator.
                if (wind.ndim() != 1 || wind.shape(0) != 2) {
                    throw py::value_error("_wind must hold 2 values (row component, column component), got shape " +
                                          shape_of(wind));
                }
                const auto hold = self.simulator.hold("set_wind");
                self.simulator.set_wind(wind.at(0), wind.at(1));
            },
            py::arg("_wind"))
        .def(
            "set_flow",
            [](Initialised self, const py::array_t<double, py::array::forcecast>& u,
               const py::array_t<double, py::array::forcecast>& v) {
                // Both arrays must outlive the FlowInput objects that read them in place. They are
                // declared before the lock is released and are therefore destroyed after it is
                // taken back, as dropping a Python reference requires.
                const py::array_t<double> column_flow = readable_flow("_u", u);
                const py::array_t<double> row_flow = readable_flow("_v", v);
                // Released before the hold is taken, so on the way out the hold ends first and the
                // interpreter lock is reacquired after it.
                const py::gil_scoped_release release;
                const auto hold = self.simulator.hold("set_flow");
                self.simulator.set_flow(flow_input(column_flow), flow_input(row_flow));
            },
            py::arg("_u"), py::arg("_v"))
        .def(
            "keep_particle_ids",
            [](Initialised self, bool keep) {
                const auto hold = self.simulator.hold("keep_particle_ids");
                self.simulator.keep_particle_ids(keep);
            },
            py::arg("_keep") = true)
        .def(
            "advance",
            [](Initialised self, int64_t steps) {
                const auto hold = self.simulator.hold("advance");
                self.simulator.advance(steps);
            },
            py::arg("_steps"), py::call_guard<py::gil_scoped_release>())
        .def(
            "keep_first_arrival",
            [](Initialised self, bool keep) {
                const auto hold = self.simulator.hold("keep_first_arrival");
                self.simulator.keep_first_arrival(keep);
            },
            py::arg("_keep") = true)
        .def(
            "add_flow_records",
            [](Initialised self, const Reals& east, const Reals& north, double scale) {
                const MapShape shape{self.simulator.map.n_rows, self.simulator.map.n_cols};
                // Copied while the interpreter lock is still held, because a wrong shape raises a
                // Python exception whose message is built by Python code.
                auto east_values = record_values("_east", east, shape);
                auto north_values = record_values("_north", north, shape);
                if (east.shape(0) != north.shape(0)) {
                    throw py::value_error("_east and _north must hold as many records, got " + shape_of(east) +
                                          " and " + shape_of(north));
                }
                const py::gil_scoped_release release;
                const auto hold = self.simulator.hold("add_flow_records");
                // Reading shape(0) without the interpreter lock is allowed here: it only looks at
                // the array's header and changes no reference count.
                self.simulator.add_flow_records(std::move(east_values), std::move(north_values), east.shape(0), scale);
            },
            py::arg("_east"), py::arg("_north"), py::arg("_scale") = 1.0)
        .def(
            "clear_flow_records",
            [](Initialised self) {
                const auto hold = self.simulator.hold("clear_flow_records");
                self.simulator.clear_flow_records();
            })
        .def(
            "share_flow_records",
            [](Initialised self, Initialised other) {
                const auto hold = self.simulator.hold("share_flow_records");
                // Returns before the second hold, which would otherwise ask for a simulator that
                // this very call already holds.
                if (&other.simulator == &self.simulator) {
                    return;
                }
                // The records are read from `other`: no call may change them meanwhile.
                const auto other_hold = other.simulator.hold("share_flow_records");
                self.simulator.share_flow_records(other.simulator);
            },
            py::arg("_other"))
        .def(
            "set_flow_scales",
            [](Initialised self, const Reals& scales) {
                // Takes an array of any shape and flattens it in row-major order: [[1, 2], [3, 4]]
                // gives 1, 2, 3, 4.
                auto values = values_of(scales);
                const auto hold = self.simulator.hold("set_flow_scales");
                self.simulator.set_flow_scales(std::move(values));
            },
            py::arg("_scales"))
        .def(
            "set_flow_schedule",
            [](Initialised self, const Indices& record, const Reals& weight, const Reals& east, const Reals& north,
               const Reals& cell_width, const Reals& cell_height, double seconds) {
                if (record.ndim() != 2 || weight.ndim() != 2 || record.shape(0) != weight.shape(0) ||
                    record.shape(1) != weight.shape(1)) {
                    throw py::value_error("_record and _weight must both be steps x layers, got " + shape_of(record) +
                                          " and " + shape_of(weight));
                }
                // These copies are made before the interpreter lock is released, and the simulator
                // then takes them over by move. The entry for step s and layer l lies at s *
                // layers + l.
                auto records = std::vector<int64_t>(record.data(), record.data() + record.size());
                auto weights = values_of(weight);
                auto east_terms = values_of(east);
                auto north_terms = values_of(north);
                auto widths = values_of(cell_width);
                auto heights = values_of(cell_height);
                const py::gil_scoped_release release;
                const auto hold = self.simulator.hold("set_flow_schedule");
                self.simulator.set_flow_schedule(record.shape(0), std::move(records), std::move(weights),
                                                 std::move(east_terms), std::move(north_terms), std::move(widths),
                                                 std::move(heights), seconds);
            },
            py::arg("_record"), py::arg("_weight"), py::arg("_east"), py::arg("_north"), py::arg("_cell_width"),
            py::arg("_cell_height"), py::arg("_seconds"));
    view("first_arrival", [](SIMULATOR& s) { return view_of(s.first_arrival); });
    simulator.def_property_readonly("fuel_left", [](Initialised self) {
        const auto hold = self.simulator.hold("a property read");
        // Returned by value, so unlike the array properties it is a snapshot that does not follow
        // later steps.
        return self.simulator.source_fuel;
    });
    simulator.def(
        "set_stranding",
        [](Initialised self, bool on, double refloat_probability) {
            const auto hold = self.simulator.hold("set_stranding");
            self.simulator.set_stranding(on, refloat_probability);
        },
        py::arg("_on") = true, py::arg("_refloat_probability") = 0.0);
    view("particle_state", [](SIMULATOR& s) {
        s.particle_state.pin();
        return ReadOnlyView<uint8_t, true>{s.particle_state.data(), s.particle_state.cols(), 1};
    });

    simulator.def(
        "set_release",
        [](Initialised self, const Reals& points, const ReleaseCounts& counts, bool replace_start) {
            if (points.ndim() != 2 || points.shape(0) != 2) {
                throw py::value_error("_points must be a 2 x N array of (row; column) coordinates, got shape " +
                                      shape_of(points));
            }
            // The array is contiguous in C order, with all row coordinates before all column
            // coordinates, so it is read through a RowMajor map: [[1, 2], [5, 6]] gives the points
            // (1, 5) and (2, 6).
            const ReleasePoints given = Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>>(
                points.data(), 2, points.shape(1));
            const py::gil_scoped_release release;
            const auto hold = self.simulator.hold("set_release");
            self.simulator.set_release(given, counts.value, replace_start);
        },
        py::arg("_points"), py::arg("_counts"), py::arg("_replace_start") = false);
    simulator.def(
        "set_strict_border",
        [](Initialised self, bool strict) {
            const auto hold = self.simulator.hold("set_strict_border");
            self.simulator.set_strict_border(strict);
        },
        py::arg("_strict") = true);

    simulator.def(
        "run_episodes",
        [](Initialised self, const Indices& seeds, int64_t steps, bool gaussian,
           const std::optional<GivenSources>& sources, const std::optional<Reals>& release_points,
           const std::optional<ReleaseCounts>& release_counts, const std::optional<Reals>& wind,
           const std::optional<Indices>& record, const std::optional<Reals>& weight, const std::optional<Reals>& east,
           const std::optional<Reals>& north, const std::optional<Reals>& cell_width,
           const std::optional<Reals>& cell_height, double seconds) {
            // Built with the interpreter lock held and before any hold, so a bad argument raises
            // without touching the simulator.
            const EpisodeBatch batch = episode_batch(seeds, steps, gaussian, sources, release_points, release_counts,
                                                     wind, record, weight, east, north, cell_width, cell_height,
                                                     seconds);
            const MapShape shape{self.simulator.map.n_rows, self.simulator.map.n_cols};
            // Taken while no other call runs; the batch then reads nothing another call changes.
            const SIMULATOR::EpisodeSettings settings = [&] {
                // The hold lasts only for this inner lambda. The episodes afterwards run from
                // settings and batch, so other calls on the same simulator are not shut out for
                // the length of the run.
                const auto hold = self.simulator.hold("run_episodes");
                return self.simulator.episode_settings();
            }();
            EpisodeResults results;
            {
                // The inner scope ends the release before the arrays below are made, since
                // creating Python objects needs the interpreter lock.
                const py::gil_scoped_release release;
                results = self.simulator.run_episodes(settings, batch);
            }
            const auto episodes = static_cast<py::ssize_t>(batch.seeds.size());
            // None when the settings do not keep first arrivals. Otherwise the vector is moved
            // into the array without copying its elements.
            const py::object first_arrival = settings.first_arrival
                                                 ? py::object(episode_matrices(std::move(results.first_arrival),
                                                                               episodes, shape))
                                                 : py::none();
            // The order is what Python callers unpack: first arrivals, normalized densities,
            // densities and one particle count per episode. Each vector is moved out of results
            // once, so results must not be read after this.
            return py::make_tuple(first_arrival, episode_matrices(std::move(results.normalized), episodes, shape),
                                  episode_matrices(std::move(results.density), episodes, shape),
                                  owning_array(std::move(results.particles), {episodes}));
        },
        py::arg("_seeds"), py::arg("_steps"), py::arg("_gaussian") = false, py::arg("_sources") = py::none(),
        py::arg("_release_points") = py::none(), py::arg("_release_counts") = py::none(),
        py::arg("_wind") = py::none(), py::arg("_record") = py::none(), py::arg("_weight") = py::none(),
        py::arg("_east") = py::none(), py::arg("_north") = py::none(), py::arg("_cell_width") = py::none(),
        py::arg("_cell_height") = py::none(), py::arg("_seconds") = 0.0);

    m.attr("__version__") = "0.0.1";
}
