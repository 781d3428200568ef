#pragma once

#include "tests/support/SampleService.h"

#include <QByteArray>

#include <memory>

namespace testing_support {

// Starts tools/sample_service.py on 127.0.0.1:aPort (0: a free one) with the fixture's JSON (none
// when empty) and returns once it listens; the service ends when the process object goes.
// Throws with the reason when it does not start.
SampleService::RunningProcess LaunchService(bool aKeepConnections, int aPort, const QByteArray& aFixture);
int PortOf(const SampleService::Process& aProcess);

} // namespace testing_support
