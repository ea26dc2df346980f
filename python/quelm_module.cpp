// quelm._quelm: the library's calls for Python. The package quelm (quelm/__init__.py)
// builds the file object and the exception classes on top of this module and
// hands the classes in through _set_error_classes, so that a quelm::Failure
// reaches Python as the subclass of quelm.Error that its kind names.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "module_common.hpp"
#include "quelm/quelm.hpp"

namespace py = pybind11;

namespace quelm::python {

namespace {

// One class per FailureKind, in the enum's order; references held for the
// life of the process (the module is never unloaded).
std::array<PyObject*, kFailureKinds> error_classes{};

// Takes over one reference per class, so the slots keep the classes alive. A wrong count throws
// before any slot changes. A later call replaces the earlier classes, releasing each old one; on
// the first call the slots are null, which Py_XDECREF accepts.
void set_error_classes(const py::sequence& classes) {
    if (py::len(classes) != kFailureKinds) throw py::value_error("one class per failure kind");
    for (size_t i = 0; i < kFailureKinds; ++i) {
        py::object cls = classes[i];
        Py_XDECREF(error_classes[i]);
        error_classes[i] = cls.release().ptr();
    }
}

// Leaves a Python error set instead of throwing, as an exception translator must; needs the GIL.
// The kind's number is the index into error_classes.
void raise_failure(const Failure& failure) {
    PyObject* cls = error_classes[static_cast<size_t>(failure.kind())];
    // Until _set_error_classes has been called the slots are null, so a failure still reaches
    // Python, as a plain RuntimeError.
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, failure.what());
        return;
    }
    PyObject* exc = PyObject_CallFunction(cls, "s", failure.what());
    if (!exc) return;  // the class raised; that exception stands
    // Decoded as Python decodes file names, so bytes that are not valid in the file system
    // encoding survive as surrogates; None when the failure names no file.
    PyObject* file = failure.file().empty() ? Py_NewRef(Py_None) : PyUnicode_DecodeFSDefault(failure.file().c_str());
    if (file) {
        PyObject_SetAttrString(exc, "file", file);
        Py_DECREF(file);
    }
    // PyErr_SetObject takes references of its own, so the one from the constructor call is dropped
    // after it.
    PyErr_SetObject(cls, exc);
    Py_DECREF(exc);
}

py::bytes compress(const py::object& data, int model, int threads) {
    Options options = checked_options(model, threads);
    PinnedBuffer in(data);
    std::vector<uint8_t> out;
    {
        // Only the library call runs without the GIL. The buffer is pinned before and released
        // after, and a Failure thrown here takes the GIL back while unwinding, before the buffer's
        // release and the translator need it.
        py::gil_scoped_release unlocked;
        quelm::compress(in.bytes(), out, options);
    }
    return to_bytes(out);
}

py::bytes decompress(const py::object& data, int threads) {
    // The caller gives no model size here; the smallest one merely passes the range check.
    Options options = checked_options(MIN_MODEL_SIZE, threads);
    PinnedBuffer in(data);
    std::vector<uint8_t> out;
    Result result;
    {
        py::gil_scoped_release unlocked;
        result = quelm::restore(in.bytes(), out, options);
    }
    // Called with the GIL held again. When a warning filter turns the warning into an error, this
    // throws and the restored bytes are not returned.
    warn_if_unverified(result);
    return to_bytes(out);
}

// The warning class; a reference held for the life of the process.
PyObject* unverified_warning = nullptr;

}  // namespace

void warn_if_unverified(const Result& result) {
    if (result.check != IntegrityCheck::Absent || unverified_warning == nullptr) return;
    if (PyErr_WarnEx(unverified_warning,
                     "no check value follows the compressed data; the restored data could not be verified", 2) != 0)
        throw py::error_already_set();
}

// Shared by the one-shot calls and the stream classes. Example: threads 1 becomes 0, 8 becomes 7,
// and 0 becomes -1.
Options checked_options(int model, int threads) {
    if (!model_size_in_range(model)) {
        throw py::value_error("model must be 1 to 10, not " + std::to_string(model));
    }
    if (threads < 0 || threads > kMostThreads) {
        throw py::value_error("threads must be 0 (every processor) to " + std::to_string(kMostThreads) + ", not " +
                              std::to_string(threads));
    }
    Options options;
    options.model_size = model;
    // As qlm -T counts them: every thread of the run, the calling one included.
    options.threads = threads == 0 ? -1 : threads - 1;
    return options;
}

// When this throws, the destructor does not run, so a view that was never filled is not released.
PinnedBuffer::PinnedBuffer(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

// Needs the GIL, so a PinnedBuffer must be declared outside any scope that releases it.
PinnedBuffer::~PinnedBuffer() { PyBuffer_Release(&view_); }

py::bytes to_bytes(std::span<const uint8_t> data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace quelm::python

PYBIND11_MODULE(_quelm, m) {
    using namespace quelm::python;
    m.doc() = "The compiled part of the quelm package; use the package quelm rather than this module.";

    // An exception that neither handler matches leaves the rethrow and passes on to pybind11's
    // other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const quelm::Failure& failure) {
            raise_failure(failure);
        } catch (const StreamEnded& ended) {
            PyErr_SetString(PyExc_EOFError, ended.what());
        }
    });

    m.def("_set_error_classes", &set_error_classes, py::arg("classes"),
          "Sets the exception classes raised for the library's failures, one per kind in the order of KINDS.");
    py::tuple kinds(kFailureKinds);
    // KINDS follows the enum's numbers, the same order in which error_classes is indexed.
    for (size_t i = 0; i < kFailureKinds; ++i) kinds[i] = py::str(kind_name(static_cast<quelm::FailureKind>(i)));
    m.attr("KINDS") = kinds;
    m.attr("__version__") = QUELM_VERSION;
    m.attr("MIN_MODEL") = quelm::MIN_MODEL_SIZE;
    m.attr("MAX_MODEL") = quelm::MAX_MODEL_SIZE;
    m.attr("MOST_THREADS") = kMostThreads;

    m.def("compress", &compress, py::arg("data"), py::arg("model") = 5, py::arg("threads") = 0,
          "Compresses a bytes-like object into one compressed member.");
    m.def("decompress", &decompress, py::arg("data"), py::arg("threads") = 0,
          "Restores compressed data of any number of members.");
    m.def(
        "_check_arguments", [](int model, int threads) { checked_options(model, threads); }, py::arg("model"),
        py::arg("threads"), "Raises ValueError for a model size or thread count out of range.");

    unverified_warning = PyErr_NewExceptionWithDoc(
        "quelm.UnverifiedWarning",
        "Restored data came from a member without a check value: it restored, but could not be verified.",
        PyExc_UserWarning, nullptr);
    if (unverified_warning == nullptr) throw py::error_already_set();
    // Borrowing adds a reference for the attribute, so the static pointer keeps its own even if
    // Python code deletes the attribute.
    m.attr("UnverifiedWarning") = py::reinterpret_borrow<py::object>(unverified_warning);

    register_streams(m);
}
