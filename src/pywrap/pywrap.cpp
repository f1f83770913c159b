#include "basic_simulator/basic_simulator.hpp"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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
    const Scalar* data;
    py::ssize_t rows;
    py::ssize_t cols;
};

template <typename Matrix>
ReadOnlyView<typename Matrix::Scalar> view_of(const Matrix& matrix) {
    return {matrix.data(), matrix.rows(), matrix.cols()};
}

namespace pybind11::detail {

template <typename Scalar, bool OneDimensional>
struct type_caster<ReadOnlyView<Scalar, OneDimensional>> {
    static constexpr auto name = const_name("numpy.ndarray[") + npy_format_descriptor<Scalar>::name +
                                 const_name<OneDimensional>("[m, 1]]", "[m, n]]");

    // A column-major view with the simulator object as its base, so the simulator outlives it.
    static handle cast(const ReadOnlyView<Scalar, OneDimensional>& view, return_value_policy, handle parent) {
        static const Scalar no_elements{};  // NumPy only keeps the base of an array with a data pointer
        const Scalar* data = view.data != nullptr ? view.data : &no_elements;
        const auto item = static_cast<py::ssize_t>(sizeof(Scalar));
        array result = OneDimensional ? array_t<Scalar>({view.rows}, {item}, data, parent)
                                      : array_t<Scalar>({view.rows, view.cols}, {item, item * view.rows}, data, parent);
        array_proxy(result.ptr())->flags &= ~npy_api::NPY_ARRAY_WRITEABLE_;
        return result.release();
    }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(pelagrin, m) {
    m.doc() = "optional module docstring";

    py::class_<SIMULATOR> simulator(m, "pelagrin");
    simulator
        .def(py::init<std::string, double, double, double, double, double, int32_t, int32_t, int32_t, int32_t, bool>(),
             py::arg("_filepath"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5, py::arg("_kc") = 1.0,
             py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000,
             py::arg("_random_seed") = -1, py::arg("_triangular") = false)
        .def(py::init<IntMatrix, double, double, double, double, double, int32_t, int32_t, int32_t, int32_t, bool>(),
             py::arg("base_matrix"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5, py::arg("_kc") = 1.0,
             py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000,
             py::arg("_random_seed") = -1, py::arg("_triangular") = false)
        .def("step", &SIMULATOR::step, py::call_guard<py::gil_scoped_release>())
        .def("reset", &SIMULATOR::reset, py::arg("_seed") = -1, py::call_guard<py::gil_scoped_release>())
        .def("get_normalized_density", &SIMULATOR::get_normalized_density, py::arg("gaussian") = true,
             py::call_guard<py::gil_scoped_release>());

    // Views, not copies. Their storage is never released while the simulator lives: matrices
    // sized by the map keep their storage, and outgrown particle storage that was viewed is kept.
    simulator
        .def_property_readonly("source_points", [](const SIMULATOR& s) { return view_of(s.source_points); })
        .def_property_readonly("contamination_position",
                               [](SIMULATOR& s) {
                                   s.contamination_position.pin();
                                   return ReadOnlyView<double>{s.contamination_position.data(), 2,
                                                               s.contamination_position.cols()};
                               })
        .def_property_readonly("density", [](const SIMULATOR& s) { return view_of(s.density); })
        .def_property_readonly("x", [](const SIMULATOR& s) { return view_of(s.x); })
        .def_property_readonly("y", [](const SIMULATOR& s) { return view_of(s.y); })
        .def_property_readonly("u", [](const SIMULATOR& s) { return view_of(s.u); })
        .def_property_readonly("v", [](const SIMULATOR& s) { return view_of(s.v); })
        .def_property_readonly("wind_speed", [](const SIMULATOR& s) {
            return ReadOnlyView<double, true>{s.wind_speed.data(), s.wind_speed.size(), 1};
        });

    m.attr("__version__") = "0.0.1";
}
