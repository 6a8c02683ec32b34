/* The single-sample call without ctypes' argument conversion: a Sampler holds
 * the address of ADChanVelk in a loaded library and calls it with the channel
 * checked as the binding checks it (an integer 0..65535), raising the
 * binding's TimeoutError for the time-out sample. A VoltsReader is Board.read
 * for one channel given as an int, in volts or (codes=True) in codes, and
 * hands every other call to the Python method it stands in for, so that both
 * take the same arguments with the same errors. Blocks need nothing of the
 * kind: ctypes' cost per call is nothing beside a block's conversions.
 *
 * The Python side keeps the library loaded for as long as a Sampler or a
 * VoltsReader of it exists (each holds the ctypes function the address came
 * from). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <stdint.h>
#include <structmember.h>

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

/* One conversion of the channel value names: 0, or -1 with the binding's
 * exception set (a bad channel, or a time-out). */
static int Sample(Sampler *self, PyObject *value, int16_t *sample) {
  uint16_t channel;
  if (ChannelArgument(value, self->limit, &channel) != 0) return -1;
  /* A conversion takes microseconds on the board: other threads run meanwhile. */
  PyThreadState *state = PyEval_SaveThread();
  *sample = self->function(channel);
  PyEval_RestoreThread(state);
  if (*sample == self->timeout_status) {
    PyObject *error = PyObject_CallFunction(self->timeout_error, "s", "ADChanVelk");
    if (error != NULL) {
      PyErr_SetObject(self->timeout_error, error);
      Py_DECREF(error);
    }
    return -1;
  }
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
  int16_t sample;
  if (Sample(self, args[0], &sample) != 0) return NULL;
  return PyLong_FromLong(sample);
}

/* The arguments both types take, checked: 0, or -1 with an exception set. */
static int SamplerSettings(unsigned long long address, long limit) {
  if (limit < 0 || limit > 0xFFFF) {
    PyErr_SetString(PyExc_ValueError, "limit must be in 0..65535");
    return -1;
  }
  if (address == 0) {
    PyErr_SetString(PyExc_ValueError, "no function at address 0");
    return -1;
  }
  return 0;
}

static void SamplerSet(Sampler *self, unsigned long long address, PyObject *owner,
                       PyObject *timeout_error, int timeout_status, long limit) {
  self->function = (SampleFunction)(uintptr_t)address;
  Py_INCREF(owner);
  self->owner = owner;
  Py_INCREF(timeout_error);
  self->timeout_error = timeout_error;
  self->timeout_status = timeout_status;
  self->limit = limit;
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
  if (SamplerSettings(address, limit) != 0) return NULL;
  Sampler *self = (Sampler *)type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  SamplerSet(self, address, owner, timeout_error, timeout_status, limit);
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

/* Board.read in C for its common call, read(channel) or read(channel,
 * codes=...) with channel an int: the sample times volts_per_code, or the
 * code. Any other call (a list, a channel of another type, other keywords)
 * goes to fallback, the Python method, with the same arguments. */
typedef struct {
  Sampler sampler;
  double volts_per_code; /* set anew by the board at each change of gain */
  char compiled;         /* 0 once the board is closed: every call to fallback */
  PyObject *fallback;
} VoltsReader;

/* Whether kwnames is codes= alone, as the Python method takes it. */
static int CodesKeywordAlone(PyObject *kwnames) {
  if (PyTuple_GET_SIZE(kwnames) != 1) return 0;
  PyObject *name = PyTuple_GET_ITEM(kwnames, 0);
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "codes") == 0;
}

static PyObject *VoltsReaderCall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) {
  VoltsReader *self = (VoltsReader *)callable;
  const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
  const int keywords = kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0;
  if (!self->compiled || count != 1 || !PyLong_CheckExact(args[0]) ||
      (keywords && !CodesKeywordAlone(kwnames))) {
    return PyObject_Vectorcall(self->fallback, args, nargsf, kwnames);
  }
  int16_t sample;
  if (Sample(&self->sampler, args[0], &sample) != 0) return NULL;
  /* codes= is taken for its truth after the conversion, as the method does. */
  const int codes = keywords ? PyObject_IsTrue(args[1]) : 0;
  if (codes < 0) return NULL;
  return codes ? PyLong_FromLong(sample) : PyFloat_FromDouble(sample * self->volts_per_code);
}

static PyObject *VoltsReaderNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  unsigned long long address;
  PyObject *owner;
  PyObject *timeout_error;
  int timeout_status;
  long limit;
  double volts_per_code;
  PyObject *fallback;
  static char *keywords[] = {"address", "owner",          "timeout_error", "timeout_status",
                             "limit",   "volts_per_code", "fallback",      NULL};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KOOildO", keywords, &address, &owner,
                                   &timeout_error, &timeout_status, &limit, &volts_per_code,
                                   &fallback)) {
    return NULL;
  }
  if (SamplerSettings(address, limit) != 0) return NULL;
  if (!PyCallable_Check(fallback)) {
    PyErr_SetString(PyExc_TypeError, "fallback must be callable");
    return NULL;
  }
  VoltsReader *self = (VoltsReader *)type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  SamplerSet(&self->sampler, address, owner, timeout_error, timeout_status, limit);
  self->sampler.vectorcall = VoltsReaderCall;
  self->volts_per_code = volts_per_code;
  self->compiled = 1;
  Py_INCREF(fallback);
  self->fallback = fallback;
  return (PyObject *)self;
}

/* The fallback is a bound method of the board that holds the reader: a cycle,
 * which the collector must be able to see and break. */
static int VoltsReaderTraverse(VoltsReader *self, visitproc visit, void *arg) {
  Py_VISIT(self->fallback);
  Py_VISIT(self->sampler.owner);
  Py_VISIT(self->sampler.timeout_error);
  return 0;
}

static int VoltsReaderClear(VoltsReader *self) {
  Py_CLEAR(self->fallback);
  Py_CLEAR(self->sampler.owner);
  Py_CLEAR(self->sampler.timeout_error);
  return 0;
}

static void VoltsReaderDealloc(VoltsReader *self) {
  PyObject_GC_UnTrack(self);
  VoltsReaderClear(self);
  Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Bound as a method would be: board.read keeps the method's documentation. */
static PyObject *VoltsReaderDoc(VoltsReader *self, void *closure) {
  (void)closure;
  return PyObject_GetAttrString(self->fallback, "__doc__");
}

/* And the method it stands in for, for inspect.signature. The board keeps
 * the other two in step with itself: a reader someone kept (read =
 * board.read) scales by the gain in force and refuses a closed board, as the
 * method does. */
static PyMemberDef VoltsReaderMembers[] = {
    {"__wrapped__", T_OBJECT, offsetof(VoltsReader, fallback), READONLY, NULL},
    {"volts_per_code", T_DOUBLE, offsetof(VoltsReader, volts_per_code), 0, NULL},
    {"compiled", T_BOOL, offsetof(VoltsReader, compiled), 0, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyGetSetDef VoltsReaderGetSet[] = {
    {"__doc__", (getter)VoltsReaderDoc, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject VoltsReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "velkio._speedups.VoltsReader",
    .tp_basicsize = sizeof(VoltsReader),
    .tp_dealloc = (destructor)VoltsReaderDealloc,
    .tp_vectorcall_offset = offsetof(VoltsReader, sampler.vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = (traverseproc)VoltsReaderTraverse,
    .tp_clear = (inquiry)VoltsReaderClear,
    .tp_members = VoltsReaderMembers,
    .tp_getset = VoltsReaderGetSet,
    .tp_new = VoltsReaderNew,
};

static struct PyModuleDef speedups = {
    PyModuleDef_HEAD_INIT,
    .m_name = "velkio._speedups",
    .m_doc = "The single-sample call of the velkio binding, compiled.",
    .m_size = -1,
};

static int AddType(PyObject *module, const char *name, PyTypeObject *type) {
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, (PyObject *)type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

PyMODINIT_FUNC PyInit__speedups(void) {
  if (PyType_Ready(&SamplerType) < 0 || PyType_Ready(&VoltsReaderType) < 0) return NULL;
  PyObject *module = PyModule_Create(&speedups);
  if (module == NULL) return NULL;
  if (AddType(module, "Sampler", &SamplerType) < 0 ||
      AddType(module, "VoltsReader", &VoltsReaderType) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
