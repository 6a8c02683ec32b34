// The streaming acquisition engine and its pacer rule for the Python binding:
// the velkio tool's own code (the engine's internal library) behind a small
// module, so that Board.acquire, Board.stream and Board.trigger take every
// pacer tick, count every missed one and accept and refuse the same rates as
// the tool does.
//
// A Stream is given the addresses of the five exported functions it calls,
// and of the simulated board's clock where there is one, taken by ctypes from
// the library the binding loaded; it keeps that library's object alive. take()
// lets other threads run while it waits for the board.
//
// Built on Python's stable ABI (3.9 on), so that one build serves every
// interpreter of the machine.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/stream.h"
#include "engine/stream_pacing.h"

namespace {

namespace engine = velk::engine;

// An integer argument within [low, high]; -1 with ValueError or TypeError.
int Integer(PyObject *value, const char *name, long long low, unsigned long long high,
            unsigned long long *out) {
  // Accepts ints and objects with __index__ and gives TypeError for floats; the result is a new
  // reference that must be released.
  PyObject *number = PyNumber_Index(value);
  if (number == nullptr) return -1;
  int overflow = 0;
  // When the value does not fit a long long, n is -1, overflow is +1 or -1, and no error is set.
  const long long n = PyLong_AsLongLongAndOverflow(number, &overflow);
  // Distinguishes a real -1 from a failed conversion.
  if (n == -1 && PyErr_Occurred()) {
    Py_DECREF(number);
    return -1;
  }
  // A positive overflow is re-read as unsigned only when high exceeds LLONG_MAX; for example, 2^63
  // passes for scans (high UINT64_MAX), while for divisor it falls through to the range error
  // below.
  if (overflow > 0 && high > static_cast<unsigned long long>(LLONG_MAX)) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(number);
    Py_DECREF(number);
    if (PyErr_Occurred()) return -1;
    if (u > high) {
      PyErr_Format(PyExc_ValueError, "%s is out of range", name);
      return -1;
    }
    *out = u;
    return 0;
  }
  Py_DECREF(number);
  // Refuses any overflow still left, a value under low, or a non-negative value over high; divisor
  // 0 with low 1 gives "divisor must be 1 to ...".
  if (overflow != 0 || n < low || (n >= 0 && static_cast<unsigned long long>(n) > high)) {
    PyErr_Format(PyExc_ValueError, "%s must be %lld to %llu", name, low, high);
    return -1;
  }
  *out = static_cast<unsigned long long>(n);
  return 0;
}

// An address given by ctypes (an int; 0 or None for none).
int Address(PyObject *value, void **out) {
  // None means no address.
  if (value == Py_None) {
    *out = nullptr;
    return 0;
  }
  void *address = PyLong_AsVoidPtr(value);
  // PyLong_AsVoidPtr returns null for 0 too, so only a set error counts as failure and 0 yields a
  // null address.
  if (address == nullptr && PyErr_Occurred()) return -1;
  *out = address;
  return 0;
}

// (clock_hz, conversion_ns, bus_cycle_ns).
int Timing(PyObject *value, engine::BoardTiming *timing) {
  unsigned int clock_hz = 0, conversion_ns = 0, bus_cycle_ns = 0;
  // The tuple must hold exactly three integers, in the order clock, conversion, bus cycle.
  if (!PyArg_ParseTuple(value, "III", &clock_hz, &conversion_ns, &bus_cycle_ns)) return -1;
  // Clock and bus cycle are refused at 0, but a conversion time of 0 is accepted.
  if (clock_hz == 0 || bus_cycle_ns == 0) {
    PyErr_SetString(PyExc_ValueError, "the board's clock and bus cycle must not be 0");
    return -1;
  }
  timing->clock_hz = clock_hz;
  timing->conversion_ns = conversion_ns;
  timing->bus_cycle_ns = bus_cycle_ns;
  return 0;
}

// Maps each engine state to the string status() reports; "unknown" covers values outside the enum.
const char *StateName(engine::State state) {
  switch (state) {
    case engine::State::kIdle:
      return "idle";
    case engine::State::kSearching:
      return "searching";
    case engine::State::kRunning:
      return "running";
    case engine::State::kComplete:
      return "complete";
    case engine::State::kTimedOut:
      return "timed_out";
    case engine::State::kNoCrossing:
      return "no_crossing";
    case engine::State::kGap:
      return "gap";
    case engine::State::kStopped:
      return "stopped";
  }
  return "unknown";
}

// The ValueError sentence for each refusal of engine::Check; kNone is never shown because callers
// test for it first.
const char *RefusalText(engine::Refusal refusal) {
  switch (refusal) {
    case engine::Refusal::kNone:
      return "";
    case engine::Refusal::kChannels:
      return "a stream takes 1 to 16 channels";
    case engine::Refusal::kDivisor:
      return "the divisor must be 1 to 65536";
    case engine::Refusal::kAverage:
      return "the ticks averaged into a sample must be at least 1";
    case engine::Refusal::kConversion:
      return "the board's conversion outlasts the status reads of a single conversion";
    case engine::Refusal::kTooFast:
      return "the board cannot serve every tick at this divisor";
    case engine::Refusal::kTriggerList:
      return "a trigger takes one channel, not averaged";
    case engine::Refusal::kPre:
      return "too many samples before the crossing";
  }
  return "the stream's settings are refused";
}

// Returns a new reference (None or an int), which is why status() passes it with "N".
PyObject *OptionalInteger(const std::optional<uint64_t> &value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

// --- Stream ----------------------------------------------------------------

struct StreamObject {
  // Owned by the object; null until StreamInit succeeds.
  PyObject_HEAD engine::Stream *stream;
  PyObject *owner;  // keeps the library the addresses point into loaded
  bool busy;        // a take() is running in another thread
};

// The stream is deleted before the owner is released because its destructor still calls into the
// library the owner keeps loaded. A heap type's instance holds a reference to its type, so the
// type is released last, after tp_free.
void StreamDealloc(PyObject *self) {
  auto *object = reinterpret_cast<StreamObject *>(self);
  delete object->stream;  // stops the pacer, through the library still loaded
  object->stream = nullptr;
  Py_XDECREF(object->owner);
  PyTypeObject *type = Py_TYPE(self);
  auto *release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

// Stream(calls, clock, channels, divisor, timing, average, scans, trigger,
//        real_time, stop_at_gap, owner)
//   calls    addresses of SetTimerVelk, StopTimerVelk, SetADChanVelk,
//            ADChanVelk, ADWaitReadVelk
//   clock    addresses of velk_sim_time_ns and velk_sim_idle, or (None, None)
//   trigger  None, or (level_code, rising, pre, search_ticks)
int StreamInit(PyObject *self, PyObject *args, PyObject *kwargs) {
  // The names follow the format's order; "p" turns real_time and stop_at_gap into truth values.
  auto *object = reinterpret_cast<StreamObject *>(self);
  static const char *names[] = {"calls", "clock",   "channels",  "divisor",     "timing", "average",
                                "scans", "trigger", "real_time", "stop_at_gap", "owner",  nullptr};
  PyObject *calls = nullptr, *clock = nullptr, *channels = nullptr, *divisor = nullptr,
           *timing = nullptr, *average = nullptr, *scans = nullptr, *trigger = nullptr,
           *owner = nullptr;
  int real_time = 0, stop_at_gap = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOppO", const_cast<char **>(names), &calls,
                                   &clock, &channels, &divisor, &timing, &average, &scans, &trigger,
                                   &real_time, &stop_at_gap, &owner))
    return -1;
  // A second __init__ on a made stream is refused, so the running stream is never replaced.
  if (object->stream != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the stream is already made");
    return -1;
  }

  engine::LibraryCalls lib;
  void *address[5] = {};
  PyObject *c[5] = {};
  // Exactly five addresses; any one missing, as None or 0, refuses the stream.
  if (!PyArg_ParseTuple(calls, "OOOOO", &c[0], &c[1], &c[2], &c[3], &c[4])) return -1;
  for (int i = 0; i < 5; ++i) {
    if (Address(c[i], &address[i]) != 0) return -1;
    if (address[i] == nullptr) {
      PyErr_SetString(PyExc_ValueError, "a library function's address is missing");
      return -1;
    }
  }
  // The order is fixed: SetTimerVelk, StopTimerVelk, SetADChanVelk, ADChanVelk, ADWaitReadVelk.
  lib.SetTimerVelk = reinterpret_cast<decltype(lib.SetTimerVelk)>(address[0]);
  lib.StopTimerVelk = reinterpret_cast<decltype(lib.StopTimerVelk)>(address[1]);
  lib.SetADChanVelk = reinterpret_cast<decltype(lib.SetADChanVelk)>(address[2]);
  lib.ADChanVelk = reinterpret_cast<decltype(lib.ADChanVelk)>(address[3]);
  lib.ADWaitReadVelk = reinterpret_cast<decltype(lib.ADWaitReadVelk)>(address[4]);

  engine::BoardClock board_clock;
  PyObject *time_ns = nullptr, *idle = nullptr;
  if (!PyArg_ParseTuple(clock, "OO", &time_ns, &idle)) return -1;
  void *time_address = nullptr, *idle_address = nullptr;
  if (Address(time_ns, &time_address) != 0 || Address(idle, &idle_address) != 0) return -1;
  // Both clock functions or neither; (address, None) is refused, and (None, None) leaves the clock
  // unset.
  if ((time_address == nullptr) != (idle_address == nullptr)) {
    PyErr_SetString(PyExc_ValueError, "the simulated board's clock needs both functions");
    return -1;
  }
  board_clock.sim_time_ns = reinterpret_cast<decltype(board_clock.sim_time_ns)>(time_address);
  board_clock.sim_idle = reinterpret_cast<decltype(board_clock.sim_idle)>(idle_address);

  engine::StreamSettings setup;
  // Fails with -1 when channels is not a sequence.
  const Py_ssize_t width = PySequence_Size(channels);
  if (width < 0) return -1;
  for (Py_ssize_t i = 0; i < width; ++i) {
    PyObject *item = PySequence_GetItem(channels, i);
    if (item == nullptr) return -1;
    unsigned long long channel = 0;
    // Each channel only has to fit 16 bits here; engine::Check refuses a wrong channel count
    // later.
    const int failed = Integer(item, "channel", 0, 0xFFFF, &channel);
    Py_DECREF(item);
    if (failed != 0) return -1;
    setup.channels.push_back(static_cast<uint16_t>(channel));
  }
  unsigned long long n = 0;
  if (Integer(divisor, "divisor", 1, engine::kMaxDivisor, &n) != 0) return -1;
  setup.divisor = static_cast<uint32_t>(n);
  if (Timing(timing, &setup.timing) != 0) return -1;
  if (Integer(average, "average", 1, engine::kMaxAverage, &n) != 0) return -1;
  setup.average = static_cast<uint32_t>(n);
  // None leaves setup.scans at its default.
  if (scans != Py_None) {
    if (Integer(scans, "scans", 1, UINT64_MAX, &n) != 0) return -1;
    setup.scans = n;
  }
  if (trigger != Py_None) {
    PyObject *level = nullptr, *rising = nullptr, *pre = nullptr, *search = nullptr;
    if (!PyArg_ParseTuple(trigger, "OOOO", &level, &rising, &pre, &search)) return -1;
    engine::TriggerSettings settings;
    // The level code is range-checked against the sample codes, VELKIO_SAMPLE_MIN to
    // VELKIO_SAMPLE_MAX.
    long long code = PyLong_AsLongLong(level);
    if (code == -1 && PyErr_Occurred()) return -1;
    if (code < VELKIO_SAMPLE_MIN || code > VELKIO_SAMPLE_MAX) {
      PyErr_SetString(PyExc_ValueError, "the trigger's level code is out of range");
      return -1;
    }
    settings.level = static_cast<int16_t>(code);
    // Any truthy object counts as rising; -1 means its truth test raised.
    const int truth = PyObject_IsTrue(rising);
    if (truth < 0) return -1;
    settings.rising = truth != 0;
    if (Integer(pre, "pre", 0, engine::kMaxPre, &n) != 0) return -1;
    settings.pre = static_cast<uint32_t>(n);
    // A trigger search must examine at least 1 tick.
    if (Integer(search, "search_ticks", 1, UINT64_MAX, &n) != 0) return -1;
    settings.search_ticks = n;
    setup.trigger = settings;
  }
  setup.real_time = real_time != 0;
  setup.stop_at_gap = stop_at_gap != 0;
  // Runs only after every argument is parsed, so engine rules such as channel count or a divisor
  // too fast are reported with their own sentence.
  const engine::Refusal refusal = engine::Check(setup);
  if (refusal != engine::Refusal::kNone) {
    PyErr_SetString(PyExc_ValueError, RefusalText(refusal));
    return -1;
  }
  // No-throw new, so allocation failure becomes MemoryError instead of a C++ exception crossing
  // into Python.
  object->stream = new (std::nothrow) engine::Stream(lib, board_clock, std::move(setup));
  if (object->stream == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  // The new owner is referenced before any previous one is released.
  Py_INCREF(owner);
  PyObject *previous = object->owner;
  object->owner = owner;
  Py_XDECREF(previous);
  return 0;
}

// Every method goes through this gate, which refuses a stream never made or one whose take() is
// running in another thread.
engine::Stream *Made(PyObject *self) {
  auto *object = reinterpret_cast<StreamObject *>(self);
  if (object->stream == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the stream was not made");
    return nullptr;
  }
  if (object->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the stream is in use by another thread");
    return nullptr;
  }
  return object->stream;
}

// Start returns false on a second call.
PyObject *StreamStart(PyObject *self, PyObject *) {
  engine::Stream *stream = Made(self);
  if (stream == nullptr) return nullptr;
  if (!stream->Start()) {
    PyErr_SetString(PyExc_RuntimeError, "the stream has already started");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// take(max_scans) -> (codes as bytes of int16, first_tick): up to max_scans
// scans of consecutive ticks.
PyObject *StreamTake(PyObject *self, PyObject *arg) {
  engine::Stream *stream = Made(self);
  if (stream == nullptr) return nullptr;
  unsigned long long most = 0;
  // max_scans is limited to 1..2^24.
  if (Integer(arg, "max_scans", 1, 1u << 24, &most) != 0) return nullptr;
  const size_t width = stream->width();
  // With a trigger, one take() must fit the pre-crossing samples plus one; pre = 100 needs
  // max_scans of at least 101.
  const uint32_t pre = stream->setup().trigger ? stream->setup().trigger->pre : 0;
  if (most < pre + 1ull) {
    PyErr_SetString(PyExc_ValueError, "max_scans must hold the samples before the crossing");
    return nullptr;
  }
  std::vector<int16_t> codes;
  try {
    // One int16 code per channel per scan; 4096 scans of 4 channels is 16384 codes.
    codes.resize(static_cast<size_t>(most) * width);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  auto *object = reinterpret_cast<StreamObject *>(self);
  // Set while the GIL is released, so another thread calling any method meanwhile gets
  // RuntimeError from Made instead of sharing the stream.
  object->busy = true;
  engine::Chunk chunk;
  // Take runs without the GIL, so it must not touch Python objects.
  Py_BEGIN_ALLOW_THREADS chunk = stream->Take(codes.data(), static_cast<uint32_t>(most));
  Py_END_ALLOW_THREADS object->busy = false;
  // Only the filled scans are copied, at 2 bytes per int16 code.
  PyObject *data = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(codes.data()),
                                             static_cast<Py_ssize_t>(chunk.scans * width * 2));
  if (data == nullptr) return nullptr;
  // "N" hands the bytes' reference to the tuple.
  return Py_BuildValue("(NK)", data, static_cast<unsigned long long>(chunk.first_tick));
}

PyObject *StreamStop(PyObject *self, PyObject *) {
  engine::Stream *stream = Made(self);
  if (stream == nullptr) return nullptr;
  stream->Stop();
  Py_RETURN_NONE;
}

// status() -> dict of the run's state and counts.
PyObject *StreamStatus(PyObject *self, PyObject *) {
  engine::Stream *stream = Made(self);
  if (stream == nullptr) return nullptr;
  // "N" passes on the OptionalInteger references; first_gap and crossing_tick are None when the
  // engine has no value.
  return Py_BuildValue(
      "{s:s,s:K,s:K,s:K,s:N,s:K,s:N,s:I,s:n,s:d}", "state", StateName(stream->state()),
      "scans_taken", static_cast<unsigned long long>(stream->scans_taken()), "ticks_missed",
      static_cast<unsigned long long>(stream->ticks_missed()), "search_ticks_missed",
      static_cast<unsigned long long>(stream->search_ticks_missed()), "first_gap",
      OptionalInteger(stream->first_gap()), "ticks_searched",
      static_cast<unsigned long long>(stream->ticks_searched()), "crossing_tick",
      OptionalInteger(stream->crossing_tick()), "pre_taken",
      static_cast<unsigned int>(stream->pre_taken()), "timeout_entry",
      static_cast<Py_ssize_t>(stream->timeout_entry()), "period_ns", stream->period_ns());
}

// The null entry ends the table.
PyMethodDef stream_methods[] = {
    {"start", StreamStart, METH_NOARGS, "Selects the channel and starts the pacer."},
    {"take", StreamTake, METH_O,
     "take(max_scans) -> (bytes, first_tick): the scans of consecutive ticks taken next."},
    {"stop", StreamStop, METH_NOARGS, "Stops the pacer."},
    {"status", StreamStatus, METH_NOARGS, "The run's state and counts, as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(StreamDealloc)},
    {Py_tp_init, reinterpret_cast<void *>(StreamInit)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char *>("A streamed acquisition on a loaded library.")},
    {0, nullptr},
};

// The type is created from this spec in Exec, as the stable ABI requires; the instance size covers
// the stream, owner and busy fields.
PyType_Spec stream_spec = {"velkio._engine.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT,
                           stream_slots};

// --- functions ---------------------------------------------------------------

// resolve_pacer(timing, channels, divisor, rate_hz, average, default_divisor,
//               rate_word, list_remedy)
//   -> (divisor, average, tick_period_s, period_s, rate_hz); ValueError with
//   the sentence that refuses it.
PyObject *ResolvePacer(PyObject *, PyObject *args) {
  // divisor, rate and average may each be None; rate_word and list_remedy are words the engine
  // puts into its refusal sentence.
  PyObject *timing = nullptr, *divisor = nullptr, *rate = nullptr, *average = nullptr;
  unsigned int channels = 0, default_divisor = 0;
  const char *rate_word = nullptr, *list_remedy = nullptr;
  if (!PyArg_ParseTuple(args, "OIOOOIss", &timing, &channels, &divisor, &rate, &average,
                        &default_divisor, &rate_word, &list_remedy))
    return nullptr;
  engine::BoardTiming board;
  if (Timing(timing, &board) != 0) return nullptr;
  engine::PacerRequest request;
  unsigned long long n = 0;
  if (divisor != Py_None) {
    if (Integer(divisor, "divisor", 1, engine::kMaxDivisor, &n) != 0) return nullptr;
    request.divisor = static_cast<uint32_t>(n);
  }
  if (rate != Py_None) {
    // PyFloat_AsDouble also accepts ints and objects with __float__.
    const double hz = PyFloat_AsDouble(rate);
    if (hz == -1.0 && PyErr_Occurred()) return nullptr;
    request.rate_hz = hz;
  }
  if (average != Py_None) {
    if (Integer(average, "average", 1, engine::kMaxAverage, &n) != 0) return nullptr;
    request.average = static_cast<uint32_t>(n);
  }
  request.default_divisor = default_divisor;
  engine::PacerWords words;
  words.rate = rate_word;
  words.list_remedy = list_remedy;
  std::string why;
  // On refusal, why holds the sentence raised as ValueError.
  const std::optional<engine::StreamPacer> pacer =
      engine::ResolveStreamPacer(board, channels, request, words, &why);
  if (!pacer) {
    PyErr_SetString(PyExc_ValueError, why.c_str());
    return nullptr;
  }
  // Divisor and average are packed as unsigned ints and the three periods and rate as floats.
  return Py_BuildValue("(IIddd)", pacer->divisor, pacer->average, pacer->tick_period_s,
                       pacer->period_s, pacer->rate_hz);
}

// search_ticks(timeout_s, tick_period_s) -> the ticks a trigger's search
// examines; None for a time-out that is not a positive number of seconds or
// too long to count.
PyObject *SearchTicks(PyObject *, PyObject *args) {
  // A None time-out goes to the engine as an empty optional.
  PyObject *timeout = nullptr;
  double tick_period_s = 0;
  if (!PyArg_ParseTuple(args, "Od", &timeout, &tick_period_s)) return nullptr;
  std::optional<double> seconds;
  if (timeout != Py_None) {
    seconds = PyFloat_AsDouble(timeout);
    if (*seconds == -1.0 && PyErr_Occurred()) return nullptr;
  }
  return OptionalInteger(engine::SearchTicks(seconds, tick_period_s));
}

// scan_offsets_s(timing, channels) -> where each entry of a scan is
// converted after its tick, in seconds.
PyObject *ScanOffsets(PyObject *, PyObject *args) {
  PyObject *timing = nullptr;
  unsigned int channels = 0;
  if (!PyArg_ParseTuple(args, "OI", &timing, &channels)) return nullptr;
  engine::BoardTiming board;
  if (Timing(timing, &board) != 0) return nullptr;
  // The channel count is checked here before the engine is asked for offsets.
  if (channels < 1 || channels > engine::kMaxStreamChannels) {
    PyErr_SetString(PyExc_ValueError, "a scan has 1 to 16 channels");
    return nullptr;
  }
  const std::vector<double> offsets = engine::ScanOffsetsNs(board, channels);
  PyObject *result = PyTuple_New(static_cast<Py_ssize_t>(offsets.size()));
  if (result == nullptr) return nullptr;
  for (size_t i = 0; i < offsets.size(); ++i) {
    // The engine gives nanoseconds; Python receives seconds.
    PyObject *value = PyFloat_FromDouble(offsets[i] * 1e-9);
    if (value == nullptr) {
      Py_DECREF(result);
      return nullptr;
    }
    // PyTuple_SetItem takes over value's reference, so only result is released on a later failure.
    PyTuple_SetItem(result, static_cast<Py_ssize_t>(i), value);
  }
  return result;
}

// chunk_scans(period_s, channels) -> the scans one take() asks for: at most
// 65536 samples and the engine's chunk of pacer time.
PyObject *ChunkScans(PyObject *, PyObject *args) {
  double period_s = 0;
  unsigned int channels = 0;
  if (!PyArg_ParseTuple(args, "dI", &period_s, &channels)) return nullptr;
  // No range check here; the engine's ChunkScans gets both values as parsed.
  return PyLong_FromUnsignedLong(engine::ChunkScans(period_s, channels));
}

PyMethodDef functions[] = {
    {"resolve_pacer", ResolvePacer, METH_VARARGS, "The streamed pacer of a rate or divisor."},
    {"search_ticks", SearchTicks, METH_VARARGS, "The ticks a trigger's search examines."},
    {"scan_offsets_s", ScanOffsets, METH_VARARGS, "Each entry's conversion after its tick."},
    {"chunk_scans", ChunkScans, METH_VARARGS, "The scans one take() asks for."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once per module object during multi-phase initialisation; the constants let the Python side
// use the same limits as the engine.
int Exec(PyObject *module) {
  PyObject *type = PyType_FromSpec(&stream_spec);
  if (type == nullptr) return -1;
  // PyModule_AddObject takes the reference only on success, so the type is released here on
  // failure.
  if (PyModule_AddObject(module, "Stream", type) != 0) {
    Py_DECREF(type);
    return -1;
  }
  if (PyModule_AddObject(module, "CHUNK_SECONDS", PyFloat_FromDouble(engine::kChunkSeconds)) != 0 ||
      PyModule_AddIntConstant(module, "MAX_PRE", engine::kMaxPre) != 0 ||
      PyModule_AddIntConstant(module, "MAX_AVERAGE", engine::kMaxAverage) != 0 ||
      PyModule_AddIntConstant(module, "MAX_CHANNELS", engine::kMaxStreamChannels) != 0 ||
      PyModule_AddIntConstant(module, "MAX_DIVISOR", engine::kMaxDivisor) != 0)
    return -1;
  return 0;
}

// Multi-phase init: Exec runs after the module object is made.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "velkio._engine",
                          "The streaming acquisition engine of the velkio tool, for the binding.",
                          0,
                          functions,
                          slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

// Returns only the definition; Python then creates the module and calls Exec.
PyMODINIT_FUNC PyInit__engine() {
  return PyModuleDef_Init(&module_def);
}
