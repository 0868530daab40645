// A station on COM2 fed by a pty, with the pump driven tick by tick.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "serial/serial.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"

namespace tallyport::testing {

struct PumpRig : StationRig {
    explicit PumpRig(int model, const std::string& dataRoot = {})
        : StationRig(model, 2, dataRoot),
          env("XDG_CONFIG_HOME", dir / "config"),
          pty(dir / "config", 2) {
        clock.now = {2031, 4, 7, 13, 5, 9};
        if (station->OpenPort() != ComResult::kOk) {
            throw std::runtime_error("port did not open");
        }
    }
    ~PumpRig() { station->Close(false); }

    // One receive tick, its records handed on as at the end of a wake-up.
    void Tick() {
        station->ReceiveTick();
        station->EndWakeUp();
    }
    // Sends the bytes and pumps until the queue is empty and `lines` more
    // lines have ended.
    void Feed(std::string_view bytes) {
        pty.Send(bytes, [this] { Tick(); });
        Settle();
    }
    // Pumps until everything sent has been taken in.
    void Settle() {
        int quiet = 0;
        PumpUntil(
            station->Serial(), [this] { Tick(); },
            [this, &quiet] { return station->Serial().ComInCount() == 0 && ++quiet > 20; });
    }
    // Waits until `bytes` wait in the queue without taking any.
    bool Queued(std::size_t bytes) {
        return PumpUntil(
            station->Serial(), [] {},
            [this, bytes] { return station->Serial().ComInCount() >= bytes; });
    }
    std::string DayFile(const char* model) const {
        return ReadFileBytes(root() + "/" + model + "/2031/COM_2/20310407.csv");
    }
    std::string CaptureDir() const { return root() + "/VK-6840/2031/COM_2/20310407"; }

    ScopedEnv env;
    PtyPort pty;
};

}  // namespace tallyport::testing
