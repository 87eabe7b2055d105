// The part of the Gurobi C API that the client calls, declared here because the Gurobi library is
// not linked: it is opened at run time and every function is looked up by name (lib_gurobi.hpp).
//
// The list below is the one table of entry points: each entry gives the C name and the function
// type. The library may be any shared object that offers these names with these signatures;
// every int-returning function reports success with 0.
#pragma once

namespace gurobi {

// Opaque handles of the C API; only pointers to them are ever passed around.
struct GRBenv;
struct GRBmodel;

// The optimisation callback: model, the library's callback data, the `where` code and the user
// pointer given to GRBsetcallbackfunc; returns 0 to let the optimisation go on.
using CallbackFunction = int(GRBmodel* model, void* cbdata, int where, void* usrdata);

// X(name, function type), in the order of the client's entry-point table. GRBterminate and the
// three parameter getters come last: the terminate call stops a running optimisation or tuning
// from another thread, the getters read back what the client has set.
#define GUROBI_C_API_FUNCTIONS(X)                                                                                          \
    X(GRBloadenv, int(GRBenv** envP, const char* logfilename))                                                            \
    X(GRBfreeenv, void(GRBenv* env))                                                                                       \
    X(GRBgeterrormsg, const char*(GRBenv* env))                                                                            \
    X(GRBversion, void(int* majorP, int* minorP, int* technicalP))                                                         \
    X(GRBnewmodel, int(GRBenv* env, GRBmodel** modelP, const char* Pname, int numvars, double* obj, double* lb,            \
                       double* ub, char* vtype, char** varnames))                                                          \
    X(GRBsetintparam, int(GRBenv* env, const char* paramname, int value))                                                  \
    X(GRBsetdblparam, int(GRBenv* env, const char* paramname, double value))                                               \
    X(GRBsetstrparam, int(GRBenv* env, const char* paramname, const char* value))                                          \
    X(GRBgetenv, GRBenv*(GRBmodel * model))                                                                                \
    X(GRBfreemodel, int(GRBmodel* model))                                                                                  \
    X(GRBwrite, int(GRBmodel* model, const char* filename))                                                                \
    X(GRBoptimize, int(GRBmodel* model))                                                                                   \
    X(GRBtunemodel, int(GRBmodel* model))                                                                                  \
    X(GRBgetintattr, int(GRBmodel* model, const char* attrname, int* valueP))                                              \
    X(GRBgetdblattr, int(GRBmodel* model, const char* attrname, double* valueP))                                           \
    X(GRBgetdblattrarray, int(GRBmodel* model, const char* attrname, int first, int len, double* values))                  \
    X(GRBgetcharattrarray, int(GRBmodel* model, const char* attrname, int first, int len, char* values))                   \
    X(GRBgetstrattrarray, int(GRBmodel* model, const char* attrname, int first, int len, char** values))                   \
    X(GRBsetdblattr, int(GRBmodel* model, const char* attrname, double newvalue))                                          \
    X(GRBsetdblattrelement, int(GRBmodel* model, const char* attrname, int element, double newvalue))                      \
    X(GRBaddqpterms, int(GRBmodel* model, int numqnz, int* qrow, int* qcol, double* qval))                                 \
    X(GRBaddconstr, int(GRBmodel* model, int numnz, int* cind, double* cval, char sense, double rhs,                       \
                        const char* constrname))                                                                           \
    X(GRBaddqconstr, int(GRBmodel* model, int numlnz, int* lind, double* lval, int numqnz, int* qrow, int* qcol,           \
                         double* qval, char sense, double rhs, const char* QCname))                                        \
    X(GRBaddvars, int(GRBmodel* model, int numvars, int numnz, int* vbeg, int* vind, double* vval, double* obj,            \
                      double* lb, double* ub, char* vtype, char** varnames))                                               \
    X(GRBgettuneresult, int(GRBmodel* model, int i))                                                                       \
    X(GRBcbget, int(void* cbdata, int where, int what, void* resultP))                                                     \
    X(GRBsetcallbackfunc, int(GRBmodel* model, CallbackFunction* cb, void* usrdata))                                       \
    X(GRBterminate, void(GRBmodel* model))                                                                                 \
    X(GRBgetintparam, int(GRBenv* env, const char* paramname, int* valueP))                                                \
    X(GRBgetdblparam, int(GRBenv* env, const char* paramname, double* valueP))                                             \
    X(GRBgetstrparam, int(GRBenv* env, const char* paramname, char* valueP))

// The longest text GRBgetstrparam writes, its terminating zero included.
inline constexpr int MaxStringLength = 512;

}  // namespace gurobi
