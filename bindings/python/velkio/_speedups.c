/* The single-sample call without ctypes' argument conversion: a Sampler holds
 * the address of ADChanVelk in a loaded library and calls it with the channel
 * checked as the binding checks it (an integer 0..65535), raising the
 * binding's TimeoutError for the time-out sample. Blocks need nothing of the
 * kind: ctypes' cost per call is nothing beside a block's conversions.
 *
 * The Python side keeps the library loaded for as long as a Sampler of it
 * exists (it holds the ctypes function the address came from). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define VELKIO_CALL __stdcall
#else
#define VELKIO_CALL
#endif

typedef int16_t(VELKIO_CALL *SampleFunction)(uint16_t);

typedef struct {
  PyObject_HEAD SampleFunction function;
  PyObject *owner;         /* keeps the library's function object alive */
  PyObject *timeout_error; /* the exception class for a time-out */
  int timeout_status;
  long limit; /* the highest channel taken */
  vectorcallfunc vectorcall;
} Sampler;

/* The channel as the binding's checks give it: TypeError for a non-integer,
 * ValueError outside 0..limit, with the same words. */
static int ChannelArgument(PyObject *value, long limit, uint16_t *channel) {
  PyObject *number = PyNumber_Index(value);
  if (number == NULL) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Format(PyExc_TypeError, "channel must be an integer, not %s", Py_TYPE(value)->tp_name);
    }
    return -1;
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow != 0 || n < 0 || n > limit) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, "channel must be in 0..%ld, not %S", limit, number);
    }
    Py_DECREF(number);
    return -1;
  }
  Py_DECREF(number);
  *channel = (uint16_t)n;
  return 0;
}

static PyObject *SamplerCall(PyObject *callable, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) {
  Sampler *self = (Sampler *)callable;
  const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
  if (count != 1 || (kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "ADChanVelk takes one argument, the channel");
    return NULL;
  }
  uint16_t channel;
  if (ChannelArgument(args[0], self->limit, &channel) != 0) return NULL;
  /* A conversion takes microseconds on the board: other threads run meanwhile. */
  PyThreadState *state = PyEval_SaveThread();
  const int16_t sample = self->function(channel);
  PyEval_RestoreThread(state);
  if (sample == self->timeout_status) {
    PyObject *error = PyObject_CallFunction(self->timeout_error, "s", "ADChanVelk");
    if (error != NULL) {
      PyErr_SetObject(self->timeout_error, error);
      Py_DECREF(error);
    }
    return NULL;
  }
  return PyLong_FromLong(sample);
}

static PyObject *SamplerNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  unsigned long long address;
  PyObject *owner;
  PyObject *timeout_error;
  int timeout_status;
  long limit = 0xFFFF;
  static char *keywords[] = {"address", "owner", "timeout_error", "timeout_status", "limit", NULL};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KOOi|l", keywords, &address, &owner,
                                   &timeout_error, &timeout_status, &limit)) {
    return NULL;
  }
  if (limit < 0 || limit > 0xFFFF) {
    PyErr_SetString(PyExc_ValueError, "limit must be in 0..65535");
    return NULL;
  }
  if (address == 0) {
    PyErr_SetString(PyExc_ValueError, "no function at address 0");
    return NULL;
  }
  Sampler *self = (Sampler *)type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  self->function = (SampleFunction)(uintptr_t)address;
  Py_INCREF(owner);
  self->owner = owner;
  Py_INCREF(timeout_error);
  self->timeout_error = timeout_error;
  self->timeout_status = timeout_status;
  self->limit = limit;
  self->vectorcall = SamplerCall;
  return (PyObject *)self;
}

static void SamplerDealloc(Sampler *self) {
  Py_XDECREF(self->owner);
  Py_XDECREF(self->timeout_error);
  Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyTypeObject SamplerType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "velkio._speedups.Sampler",
    .tp_basicsize = sizeof(Sampler),
    .tp_dealloc = (destructor)SamplerDealloc,
    .tp_vectorcall_offset = offsetof(Sampler, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "ADChanVelk of a loaded library, called with one channel.",
    .tp_new = SamplerNew,
};

static struct PyModuleDef speedups = {
    PyModuleDef_HEAD_INIT,
    .m_name = "velkio._speedups",
    .m_doc = "The single-sample call of the velkio binding, compiled.",
    .m_size = -1,
};

PyMODINIT_FUNC PyInit__speedups(void) {
  if (PyType_Ready(&SamplerType) < 0) return NULL;
  PyObject *module = PyModule_Create(&speedups);
  if (module == NULL) return NULL;
  Py_INCREF(&SamplerType);
  if (PyModule_AddObject(module, "Sampler", (PyObject *)&SamplerType) < 0) {
    Py_DECREF(&SamplerType);
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
