// A Gurobi library for the tests that solves through gurobipy. The licence that the gurobipy wheel
// ships grants environments to gurobipy alone, so this library offers the C functions the client
// calls and carries each one over to gurobipy in the same process: environments and models become
// gurobipy objects, and a failure comes back as the Gurobi error code and message that gurobipy
// reports. It is loaded into the Python interpreter of the tests and uses that interpreter's C API,
// taking the GIL on every call, since the client calls from its polling worker too.
//
// The gurobipy side is a Python object of the tests (tests/support/gurobi.py) that the tests hand
// over through `gurobipy_standin_install` before the first environment is made. This file only
// converts: C arrays into Python lists, Python results into C values, Python exceptions into error
// codes (their `errno`, or 20003 for any exception without one) and messages.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr int InternalError = 20003;
constexpr int CallbackError = 10011;
constexpr const char* NotInstalled = "the gurobipy stand-in has no gurobipy side installed";

// The gurobipy side: `version()` and `load_env(logfile)`, which gives the environment records.
PyObject* gurobipy_side = nullptr;

// An owned reference.
struct Ref {
    PyObject* p = nullptr;
    explicit Ref(PyObject* object = nullptr) : p(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
    PyObject* release() { return std::exchange(p, nullptr); }
};

class Gil {
public:
    Gil() : state_(PyGILState_Ensure()) {}
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    ~Gil() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};

// An environment: the record its parameters go to (an environment record of the gurobipy side, or
// for a model's own environment the model record) and the message of its last failed call.
struct Env {
    PyObject* record = nullptr;
    std::string message;
};

using Callback = int(void* model, void* cbdata, int where, void* usrdata);

struct Model {
    Env env;  // the model's own environment; its record is the model record
    Callback* callback = nullptr;
    void* usrdata = nullptr;
    // The first non-zero code that the callback returned during the running optimisation.
    int callback_code = 0;
    // The texts of the last string attribute read, which the pointers handed out point into.
    std::vector<std::string> texts;
};

// What GRBcbget is given during a callback.
struct CallbackData {
    Model* model;
    PyObject* gurobipy_model;
};

std::string Text(PyObject* object) {
    Ref text(PyObject_Str(object));
    if (text.p == nullptr) {
        PyErr_Clear();
        return "?";
    }
    const char* utf8 = PyUnicode_AsUTF8(text.p);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

// Takes the raised Python exception as a Gurobi failure: its `errno` when it has a non-zero one,
// otherwise an internal error named with the exception's type (printed with its traceback, since
// it is a fault of the gurobipy side).
int TakeFailure(std::string& message) {
    Ref exception(PyErr_GetRaisedException());
    if (exception.p == nullptr) {
        message = "a gurobipy call failed without an exception";
        return InternalError;
    }
    int code = InternalError;
    if (PyObject_HasAttrString(exception.p, "errno")) {
        Ref errno_value(PyObject_GetAttrString(exception.p, "errno"));
        const long value = errno_value.p != nullptr && PyLong_Check(errno_value.p) ? PyLong_AsLong(errno_value.p) : 0;
        if (value != 0) code = static_cast<int>(value);
    }
    PyErr_Clear();
    message = Text(exception.p);
    if (code == InternalError) {
        message = std::string(Py_TYPE(exception.p)->tp_name) + ": " + message;
        PyErr_DisplayException(exception.p);
    }
    return code;
}

// Calls `method` of `target` with the arguments of `format` (Py_BuildValue's), keeping the result
// in `result` when given. A failure is stored in `env` and its code returned.
template <class... Args>
int Call(Env& env, PyObject* target, const char* method, Ref* result, const char* format, Args... args) {
    Ref arguments(Py_BuildValue(format, args...));
    Ref callable(arguments.p != nullptr ? PyObject_GetAttrString(target, method) : nullptr);
    Ref value(callable.p != nullptr ? PyObject_CallObject(callable.p, arguments.p) : nullptr);
    if (value.p == nullptr) return TakeFailure(env.message);
    if (result != nullptr) result->p = value.release();
    return 0;
}

// `count` values as a list; None for a null array of values, which the C API takes as the
// defaults (a null array of no values is an empty one).
template <class T>
PyObject* List(const T* values, int count) {
    if (values == nullptr && count > 0) Py_RETURN_NONE;
    PyObject* list = PyList_New(count);
    for (int i = 0; list != nullptr && i < count; ++i) {
        PyObject* item;
        if constexpr (std::is_same_v<T, double>) {
            item = PyFloat_FromDouble(values[i]);
        } else if constexpr (std::is_same_v<T, char>) {
            item = PyUnicode_FromStringAndSize(&values[i], 1);
        } else if constexpr (std::is_same_v<T, char*>) {
            item = PyUnicode_FromString(values[i] != nullptr ? values[i] : "");
        } else {
            item = PyLong_FromLong(values[i]);
        }
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// Copies a Python sequence of `len` values into `out` with `convert`; false (with the Python error
// set) when it is not one.
template <class T, class Convert>
bool CopySequence(PyObject* sequence, int len, T* out, Convert&& convert) {
    Ref fast(PySequence_Fast(sequence, "a list of attribute values"));
    if (fast.p == nullptr) return false;
    if (PySequence_Fast_GET_SIZE(fast.p) != len) {
        PyErr_SetString(PyExc_ValueError, "a list of attribute values of another length");
        return false;
    }
    for (int i = 0; i < len; ++i) {
        if (!convert(PySequence_Fast_GET_ITEM(fast.p, i), out[i])) return false;
    }
    return true;
}

bool ToDouble(PyObject* item, double& out) {
    out = PyFloat_AsDouble(item);
    return !(out == -1.0 && PyErr_Occurred());
}

bool ToChar(PyObject* item, char& out) {
    const char* text = PyUnicode_AsUTF8(item);
    if (text == nullptr) return false;
    out = text[0];
    return true;
}

// The optimisation callback handed to gurobipy: it calls the client's callback, and a non-zero
// answer of it ends the optimisation.
PyObject* RunCallback(PyObject* self, PyObject* args) {
    auto* model = static_cast<Model*>(PyCapsule_GetPointer(self, nullptr));
    PyObject* gurobipy_model = nullptr;
    int where = 0;
    if (model == nullptr || !PyArg_ParseTuple(args, "Oi", &gurobipy_model, &where)) return nullptr;
    CallbackData data{model, gurobipy_model};
    const int code = model->callback(model, &data, where, model->usrdata);
    if (code != 0 && model->callback_code == 0) {
        model->callback_code = code;
        Ref stopped(PyObject_CallMethod(gurobipy_model, "terminate", nullptr));
        if (stopped.p == nullptr) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef CallbackMethod{"callback", RunCallback, METH_VARARGS, nullptr};

// The model's optimisation or tuning through `method` of its record, with the client's callback
// when one is set.
int Run(Model* model, const char* method) {
    Gil gil;
    Ref callback;
    if (model->callback != nullptr) {
        Ref capsule(PyCapsule_New(model, nullptr, nullptr));
        callback.p = capsule.p != nullptr ? PyCFunction_New(&CallbackMethod, capsule.p) : nullptr;
        if (callback.p == nullptr) return TakeFailure(model->env.message);
    }
    model->callback_code = 0;
    if (const int code = Call(model->env, model->env.record, method, nullptr, "(O)", callback.p != nullptr ? callback.p : Py_None)) {
        return code;
    }
    if (model->callback_code != 0) {
        model->env.message = "Callback error";
        return CallbackError;
    }
    return 0;
}

template <class T, class Convert>
int ReadScalar(Model* model, const char* method, const char* name, T* value, Convert&& convert) {
    Gil gil;
    Ref result;
    if (const int code = Call(model->env, model->env.record, method, &result, "(s)", name)) return code;
    if (!convert(result.p, *value)) return TakeFailure(model->env.message);
    return 0;
}

bool ToInt(PyObject* item, int& out) {
    const long value = PyLong_AsLong(item);
    out = static_cast<int>(value);
    return !(value == -1 && PyErr_Occurred());
}

// An array attribute of the variables first .. first + len - 1.
template <class T, class Convert>
int ReadArray(Model* model, const char* name, int first, int len, T* values, Convert&& convert) {
    Gil gil;
    Ref result;
    if (const int code = Call(model->env, model->env.record, "get_var_attr", &result, "(sii)", name, first, len)) return code;
    if (!CopySequence(result.p, len, values, convert)) return TakeFailure(model->env.message);
    return 0;
}

}  // namespace

extern "C" {

// Hands over the gurobipy side (a new reference is kept); from Python with the GIL held.
void gurobipy_standin_install(PyObject* side) {
    Py_XINCREF(side);
    Py_XDECREF(std::exchange(gurobipy_side, side));
}

int GRBloadenv(Env** envP, const char* logfilename) {
    Gil gil;
    auto* env = new Env;
    *envP = env;
    if (gurobipy_side == nullptr) {
        env->message = NotInstalled;
        return InternalError;
    }
    Ref record;
    if (const int code = Call(*env, gurobipy_side, "load_env", &record, "(s)", logfilename != nullptr ? logfilename : "")) {
        return code;
    }
    env->record = record.release();
    return 0;
}

void GRBfreeenv(Env* env) {
    if (env == nullptr) return;
    {
        Gil gil;
        if (env->record != nullptr) {
            Call(*env, env->record, "free", nullptr, "()");
            Py_DECREF(env->record);
        }
    }
    delete env;
}

const char* GRBgeterrormsg(Env* env) { return env->message.c_str(); }

void GRBversion(int* major, int* minor, int* technical) {
    Gil gil;
    *major = *minor = *technical = 0;
    Env scratch;
    Ref version;
    if (gurobipy_side == nullptr || Call(scratch, gurobipy_side, "version", &version, "()") != 0 ||
        !PyArg_ParseTuple(version.p, "iii", major, minor, technical)) {
        PyErr_Clear();
    }
}

int GRBnewmodel(Env* env, Model** modelP, const char* Pname, int numvars, double* obj, double* lb, double* ub,
                char* vtype, char** varnames) {
    Gil gil;
    *modelP = nullptr;
    Ref record;
    if (const int code = Call(*env, env->record, "new_model", &record, "(s)", Pname != nullptr ? Pname : "")) return code;
    auto* model = new Model;
    model->env.record = record.release();
    *modelP = model;
    if (numvars == 0) return 0;
    return Call(*env, model->env.record, "add_vars", nullptr, "(iNNNNN)", numvars, List(obj, numvars), List(lb, numvars),
                List(ub, numvars), List(vtype, numvars), List(varnames, numvars));
}

Env* GRBgetenv(Model* model) { return model != nullptr ? &model->env : nullptr; }

int GRBfreemodel(Model* model) {
    if (model == nullptr) return 0;
    {
        Gil gil;
        Call(model->env, model->env.record, "free", nullptr, "()");
        Py_DECREF(model->env.record);
    }
    delete model;
    return 0;
}

int GRBsetintparam(Env* env, const char* paramname, int value) {
    Gil gil;
    return Call(*env, env->record, "set_param", nullptr, "(si)", paramname, value);
}

int GRBsetdblparam(Env* env, const char* paramname, double value) {
    Gil gil;
    return Call(*env, env->record, "set_param", nullptr, "(sd)", paramname, value);
}

int GRBsetstrparam(Env* env, const char* paramname, const char* value) {
    Gil gil;
    return Call(*env, env->record, "set_param", nullptr, "(ss)", paramname, value);
}

int GRBgetintparam(Env* env, const char* paramname, int* valueP) {
    Gil gil;
    Ref value;
    if (const int code = Call(*env, env->record, "get_param", &value, "(s)", paramname)) return code;
    return ToInt(value.p, *valueP) ? 0 : TakeFailure(env->message);
}

int GRBgetdblparam(Env* env, const char* paramname, double* valueP) {
    Gil gil;
    Ref value;
    if (const int code = Call(*env, env->record, "get_param", &value, "(s)", paramname)) return code;
    return ToDouble(value.p, *valueP) ? 0 : TakeFailure(env->message);
}

// Writes at most 512 bytes, the terminating zero included, as the library does.
int GRBgetstrparam(Env* env, const char* paramname, char* valueP) {
    Gil gil;
    Ref value;
    if (const int code = Call(*env, env->record, "get_param", &value, "(s)", paramname)) return code;
    const char* text = PyUnicode_AsUTF8(value.p);
    if (text == nullptr) return TakeFailure(env->message);
    std::strncpy(valueP, text, 511);
    valueP[511] = '\0';
    return 0;
}

int GRBaddvars(Model* model, int numvars, int numnz, int* vbeg, int* vind, double* vval, double* obj, double* lb,
               double* ub, char* vtype, char** varnames) {
    Gil gil;
    if (numnz != 0 || vbeg != nullptr || vind != nullptr || vval != nullptr) {
        model->env.message = "the gurobipy stand-in adds columns without constraint coefficients only";
        return InternalError;
    }
    return Call(model->env, model->env.record, "add_vars", nullptr, "(iNNNNN)", numvars, List(obj, numvars),
                List(lb, numvars), List(ub, numvars), List(vtype, numvars), List(varnames, numvars));
}

int GRBaddconstr(Model* model, int numnz, int* cind, double* cval, char sense, double rhs, const char* constrname) {
    Gil gil;
    return Call(model->env, model->env.record, "add_constr", nullptr, "(NNs#ds)", List(cind, numnz), List(cval, numnz),
                &sense, Py_ssize_t{1}, rhs, constrname != nullptr ? constrname : "");
}

int GRBaddqconstr(Model* model, int numlnz, int* lind, double* lval, int numqnz, int* qrow, int* qcol, double* qval,
                  char sense, double rhs, const char* QCname) {
    Gil gil;
    return Call(model->env, model->env.record, "add_qconstr", nullptr, "(NNNNNs#ds)", List(lind, numlnz),
                List(lval, numlnz), List(qrow, numqnz), List(qcol, numqnz), List(qval, numqnz), &sense, Py_ssize_t{1},
                rhs, QCname != nullptr ? QCname : "");
}

int GRBaddqpterms(Model* model, int numqnz, int* qrow, int* qcol, double* qval) {
    Gil gil;
    return Call(model->env, model->env.record, "add_qp_terms", nullptr, "(NNN)", List(qrow, numqnz), List(qcol, numqnz),
                List(qval, numqnz));
}

int GRBsetdblattr(Model* model, const char* attrname, double newvalue) {
    Gil gil;
    return Call(model->env, model->env.record, "set_attr", nullptr, "(sd)", attrname, newvalue);
}

int GRBsetdblattrelement(Model* model, const char* attrname, int element, double newvalue) {
    Gil gil;
    return Call(model->env, model->env.record, "set_var_attr", nullptr, "(sid)", attrname, element, newvalue);
}

int GRBwrite(Model* model, const char* filename) {
    Gil gil;
    return Call(model->env, model->env.record, "write", nullptr, "(s)", filename);
}

int GRBsetcallbackfunc(Model* model, Callback* cb, void* usrdata) {
    model->callback = cb;
    model->usrdata = usrdata;
    return 0;
}

int GRBoptimize(Model* model) { return Run(model, "optimize"); }

int GRBtunemodel(Model* model) { return Run(model, "tune"); }

int GRBgettuneresult(Model* model, int i) {
    Gil gil;
    return Call(model->env, model->env.record, "get_tune_result", nullptr, "(i)", i);
}

// From another thread while the model optimises or tunes, or before; gurobipy takes the request
// at any time.
void GRBterminate(Model* model) {
    Gil gil;
    if (Call(model->env, model->env.record, "terminate", nullptr, "()") != 0) PyErr_Clear();
}

// During a callback: the value of `what` as gurobipy gives it (a float as a double, an int as an
// int).
int GRBcbget(void* cbdata, int, int what, void* resultP) {
    Gil gil;
    auto& data = *static_cast<CallbackData*>(cbdata);
    Ref value;
    if (const int code = Call(data.model->env, data.gurobipy_model, "cbGet", &value, "(i)", what)) return code;
    if (PyLong_Check(value.p)) {
        return ToInt(value.p, *static_cast<int*>(resultP)) ? 0 : TakeFailure(data.model->env.message);
    }
    return ToDouble(value.p, *static_cast<double*>(resultP)) ? 0 : TakeFailure(data.model->env.message);
}

int GRBgetintattr(Model* model, const char* attrname, int* valueP) {
    return ReadScalar(model, "get_attr", attrname, valueP, ToInt);
}

int GRBgetdblattr(Model* model, const char* attrname, double* valueP) {
    return ReadScalar(model, "get_attr", attrname, valueP, ToDouble);
}

int GRBgetdblattrarray(Model* model, const char* attrname, int first, int len, double* values) {
    return ReadArray(model, attrname, first, len, values, ToDouble);
}

int GRBgetcharattrarray(Model* model, const char* attrname, int first, int len, char* values) {
    return ReadArray(model, attrname, first, len, values, ToChar);
}

// The texts stay valid until the next string attribute read of the model.
int GRBgetstrattrarray(Model* model, const char* attrname, int first, int len, char** values) {
    std::vector<std::string> texts(static_cast<std::size_t>(len));
    const int code = ReadArray(model, attrname, first, len, texts.data(), [](PyObject* item, std::string& out) {
        const char* text = PyUnicode_AsUTF8(item);
        if (text == nullptr) return false;
        out = text;
        return true;
    });
    if (code != 0) return code;
    model->texts = std::move(texts);
    for (int i = 0; i < len; ++i) values[i] = model->texts[static_cast<std::size_t>(i)].data();
    return 0;
}

}  // extern "C"
