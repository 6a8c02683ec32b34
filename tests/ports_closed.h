// Whether this process surely cannot reach I/O ports, so that a test of the
// hardware library cannot drive whatever sits at the board's address.
#pragma once

namespace velk_test {

bool PortsSurelyClosed();

}  // namespace velk_test
