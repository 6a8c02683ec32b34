"""No argument that C would misread reaches the library: every check below
fails before the call, which the bench sees as no port access at all."""

import numpy as np
import pytest

import velkio
import velkio.bench
from conftest import (DATA_PORT, DC_MINUS_3V5, DC_PLUS_3V5, SAMPLE_MINUS_3V5, SAMPLE_PLUS_3V5,
                      STATUS_PORT, data_word)


def misaligned_int16(size):
    raw = np.zeros(2 * size + 1, dtype=np.uint8)
    array = raw[1:].view(np.int16)
    assert not array.flags.aligned
    return array


def read_only(size):
    array = np.zeros(size, dtype=np.int16)
    array.flags.writeable = False
    return array


BAD_BUFFERS = [
    pytest.param([0] * 8, TypeError, id="list"),
    pytest.param(np.zeros(8, dtype=np.int32), TypeError, id="int32"),
    pytest.param(np.zeros(8, dtype=np.uint16), TypeError, id="uint16"),
    pytest.param(np.zeros(8, dtype=">i2"), TypeError, id="big-endian"),
    pytest.param(np.zeros(8, dtype=np.float64), TypeError, id="float64"),
    pytest.param(np.zeros(16, dtype=np.int16)[::2], ValueError, id="strided"),
    pytest.param(np.zeros((2, 4), dtype=np.int16).T, ValueError, id="fortran-order"),
    pytest.param(misaligned_int16(8), ValueError, id="misaligned"),
    pytest.param(read_only(8), ValueError, id="read-only"),
    pytest.param(np.zeros(7, dtype=np.int16), ValueError, id="too-short"),
    pytest.param(np.zeros(9, dtype=np.int16), ValueError, id="too-long"),
]

# Each block function, asked for 8 samples into out.
BLOCKS = {
    "ADChansVelk": lambda b, out: b.ADChansVelk([0] * 8, out=out),
    "ADChanMultiVelk": lambda b, out: b.ADChanMultiVelk(8, 0, 500, out=out),
    "ADChansMultiVelk": lambda b, out: b.ADChansMultiVelk(4, [0, 1], 500, out=out),
    "ADChanMultiSyncVelk": lambda b, out: b.ADChanMultiSyncVelk(8, 0, 500, 1, 0, out=out),
    "ADChanMultiFastVelk": lambda b, out: b.ADChanMultiFastVelk(8, 0, out=out),
}


@pytest.mark.parametrize("function", BLOCKS)
@pytest.mark.parametrize("out, error", BAD_BUFFERS)
def test_bad_out_buffer_is_refused_before_the_call(board, function, out, error):
    before = out.copy() if isinstance(out, np.ndarray) else list(out)
    with pytest.raises(error):
        BLOCKS[function](board, out)
    assert board.bench.trace_count() == 0
    assert np.array_equal(out, before)


@pytest.mark.parametrize("function", BLOCKS)
def test_good_out_buffer_is_accepted(board, function):
    out = np.zeros(8, dtype=np.int16)
    assert BLOCKS[function](board, out) is out


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda b: b.ADChanVelk(-1), ValueError, id="channel -1"),
    pytest.param(lambda b: b.ADChanVelk(65536), ValueError, id="channel 65536"),
    pytest.param(lambda b: b.ADChanVelk(1.0), TypeError, id="channel float"),
    pytest.param(lambda b: b.ADChanVelk("3"), TypeError, id="channel str"),
    pytest.param(lambda b: b.SetBaseAddressVelk(0x10000), ValueError, id="base"),
    pytest.param(lambda b: b.SetTimerVelk(0, 2, -4), ValueError, id="timer count"),
    pytest.param(lambda b: b.DAVelk(32768), ValueError, id="output value"),
    pytest.param(lambda b: b.ADWaitReadVelk(2**32), ValueError, id="budget"),
    pytest.param(lambda b: b.ADChanMultiVelk(-1, 0, 500), ValueError, id="count"),
    pytest.param(lambda b: b.ADChanMultiVelk(8, 0, 65536), ValueError, id="divisor"),
    pytest.param(lambda b: b.ADChanMultiSyncVelk(8, 0, 500, 1, -32769), ValueError, id="level"),
    pytest.param(lambda b: b.ADChansVelk([0, 70000]), ValueError, id="channel list value"),
    pytest.param(lambda b: b.ADChansVelk([0, -1]), ValueError, id="channel list negative"),
    pytest.param(lambda b: b.ADChansVelk([0.0, 1.0]), TypeError, id="channel list floats"),
    pytest.param(lambda b: b.ADChansVelk([[0, 1]]), ValueError, id="channel list 2-D"),
    pytest.param(lambda b: b.ADChansVelk(range(65536)), ValueError, id="channel list length"),
    pytest.param(lambda b: b.ADChansMultiVelk(2, [0, 16], 2**16), ValueError, id="scan divisor"),
    pytest.param(lambda b: b.DAMultiVelk([0, 2048 * 16]), ValueError, id="output values"),
    pytest.param(lambda b: b.DAMultiVelk(np.zeros(3)), TypeError, id="output floats"),
])
def test_argument_that_does_not_fit_is_refused_before_the_call(board, call, error):
    with pytest.raises(error):
        call(board)
    assert board.bench.trace_count() == 0


def test_arguments_are_passed_as_given(board, bench):
    # Any integer type and any integer array will do.
    assert board.ADChansVelk(np.array([15, 8], dtype=np.int64)).tolist() == [1434, -1434]
    assert board.ADChanVelk(np.uint8(15)) == 1434
    board.DAMultiVelk(np.array([-2048], dtype=np.int32))
    assert bench.da_word() == 0
    # Channels and gains are taken modulo 16 and 4 by the library, not here.
    board.SetADGainVelk(6)
    board.SetADChanVelk(0x13)
    assert bench.control_register() == 0x80 | 2 << 4 | 3


W8 = velkio.bench.Op.WRITE8
W16 = velkio.bench.Op.WRITE16
IRQ_OFF = velkio.bench.Op.IRQ_OFF
R16 = velkio.bench.Op.READ16


def square_through_full_scale(bench, channel):
    """A 1 kHz square of 6 V on channel: its samples jump between -2048 and
    2047, so they cross every level the library can clamp to."""
    bench.set_signal(channel, velkio.bench.Signal(velkio.bench.Wave.SQUARE, 6.0, 1000.0))


def after(*steps):
    """Runs steps and gives the result of the last."""
    return steps[-1]


# The smallest and largest value of every integer argument (and of every
# entry of a list), each accepted and passed on unchanged: what the library
# makes of it shows on the board. Block counts are the exception: their largest
# value would need a buffer of 2^32 samples (0 is tested with the blocks).
EXTREMES = [
    pytest.param(lambda b, bench: after(b.SetBaseAddressVelk(0), b.DigOutVelk(1), bench.trace()),
                 [(W8, 0x0004, 1)], id="base 0"),
    pytest.param(lambda b, bench: after(b.SetBaseAddressVelk(0xFFFF), b.DigOutVelk(1),
                                        bench.trace()),
                 [(W8, 0x0003, 1)], id="base 0xFFFF"),
    pytest.param(lambda b, bench: after(b.IRQVelk(0), b.ADChanMultiVelk(1, 15, 500),
                                        bench.count(IRQ_OFF)), 1, id="enable 0"),
    pytest.param(lambda b, bench: after(b.IRQVelk(0xFFFF), b.ADChanMultiVelk(1, 15, 500),
                                        bench.count(IRQ_OFF)), 0, id="enable 0xFFFF"),
    pytest.param(lambda b, bench: after(b.SetADGainVelk(0), bench.control_register()), 0x80,
                 id="gain 0"),
    pytest.param(lambda b, bench: after(b.SetADGainVelk(0xFFFF), bench.control_register()), 0xB0,
                 id="gain 0xFFFF"),
    pytest.param(lambda b, bench: after(b.SetADChanVelk(0), bench.control_register()), 0x90,
                 id="channel 0"),
    pytest.param(lambda b, bench: after(b.SetADChanVelk(0xFFFF), bench.control_register()), 0x9F,
                 id="channel 0xFFFF"),
    pytest.param(lambda b, bench: after(b.SetTimerVelk(0, 0, 0), bench.get_counter(0)),
                 velkio.bench.Counter(0, 65536, True, 0.0), id="counter, mode and count 0"),
    pytest.param(lambda b, bench: after(b.SetTimerVelk(2, 0xFFFF, 0xFFFF), bench.get_counter(2)),
                 velkio.bench.Counter(3, 65535, True, 10e6 / 65535),
                 id="mode and count 0xFFFF"),
    pytest.param(lambda b, bench: after(b.SetTimerVelk(0xFFFF, 2, 4), bench.trace()), [],
                 id="counter 0xFFFF, refused by the library"),
    pytest.param(lambda b, bench: after(b.StopTimerVelk(0), bench.trace()), [(W8, 0x30E, 0x30)],
                 id="stop counter 0"),
    pytest.param(lambda b, bench: after(b.StopTimerVelk(0xFFFF), bench.trace()),
                 [(W8, 0x30E, 0xF0)], id="stop counter 0xFFFF"),
    pytest.param(lambda b, bench: after(bench.script(STATUS_PORT, [0, 0, 0x80]),
                                        bench.script(DATA_PORT, [data_word(5)]),
                                        b.ADWaitReadVelk(0), bench.count(R16, STATUS_PORT)), 3,
                 id="budget 0"),
    pytest.param(lambda b, bench: after(bench.script(STATUS_PORT, [0, 0, 0x80]),
                                        bench.script(DATA_PORT, [data_word(5)]),
                                        b.ADWaitReadVelk(2**32 - 1)), 5, id="budget 2^32-1"),
    pytest.param(lambda b, bench: b.ADChanVelk(0xFFFF), SAMPLE_PLUS_3V5, id="ADChanVelk 0xFFFF"),
    pytest.param(lambda b, bench: b.ADChansVelk([0xFFFF, 0, DC_MINUS_3V5])[[0, 2]].tolist(),
                 [SAMPLE_PLUS_3V5, SAMPLE_MINUS_3V5], id="channel list entries 0 and 0xFFFF"),
    pytest.param(lambda b, bench: after(bench.trace_enable(False),
                                        set(b.ADChansVelk([DC_PLUS_3V5] * 65535).tolist())),
                 {SAMPLE_PLUS_3V5}, id="channel list of 65535"),
    pytest.param(lambda b, bench: after(b.ADChanMultiVelk(2, 0xFFFF, 0xFFFF).tolist()),
                 [SAMPLE_PLUS_3V5] * 2, id="paced channel and divisor 0xFFFF"),
    pytest.param(lambda b, bench: after(b.ADChanMultiVelk(1, 0, 0), bench.get_counter(1).count),
                 65536, id="paced divisor 0"),
    pytest.param(lambda b, bench: b.ADChansMultiVelk(1, [0xFFFF, DC_MINUS_3V5], 0xFFFF).tolist(),
                 [[SAMPLE_PLUS_3V5, SAMPLE_MINUS_3V5]], id="scans, list entry and divisor 0xFFFF"),
    pytest.param(lambda b, bench: after(square_through_full_scale(bench, 3),
                                        b.ADChanMultiSyncVelk(1, 3, 10, 0xFFFF, 32767)[0]),
                 2047, id="rising 0xFFFF, level 32767"),
    pytest.param(lambda b, bench: after(square_through_full_scale(bench, 3),
                                        b.ADChanMultiSyncVelk(1, 3, 0, 0, -32768)[0]),
                 -2048, id="falling 0, level -32768, divisor 0"),
    pytest.param(lambda b, bench: after(b.ADChanMultiFastVelk(1, 0xFFFF),
                                        bench.control_register()), 0x9F,
                 id="burst channel 0xFFFF"),
    pytest.param(lambda b, bench: after(b.DAVelk(-32768), bench.da_word()), 0x8800,
                 id="output -32768"),
    pytest.param(lambda b, bench: after(b.DAVelk(32767), bench.da_word()), 0x87FF,
                 id="output 32767"),
    pytest.param(lambda b, bench: after(b.DAMultiVelk([-32768, 32767]),
                                        [e for e in bench.trace() if e.op == W16]),
                 [(W16, 0x306, 0x8800), (W16, 0x306, 0x87FF)], id="output values"),
    pytest.param(lambda b, bench: after(b.DigOutVelk(0), bench.digital_output()), 0,
                 id="digital 0"),
    pytest.param(lambda b, bench: after(b.DigOutVelk(0xFFFF), bench.digital_output()), 0xFF,
                 id="digital 0xFFFF"),
]


@pytest.mark.parametrize("call, seen", EXTREMES)
def test_extreme_arguments_are_accepted_and_passed_on(board, bench, call, seen):
    bench.set_digital_input(0x5A)  # so a digital output of 0 is the write's, not a reset's
    bench.trace_clear()
    assert call(board, bench) == seen
