// SPDX-License-Identifier: MIT
// Randomized sequences of table operations, run against the real table on the
// recording stand-in and against a plain model of the 128 entries. Results,
// the platform calls made, and the state must agree at every step.
#include "ComTools.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

using fake::P;

namespace {

// One platform call the model predicts for a step. A null handle or an empty path means that
// CompareCalls does not check that field.
struct ExpectedCall {
    std::string fn;
    HANDLE handle;  // nullptr for CreateFileA: the stand-in picks the handle
    std::string path;
};

// What the table should do, written from its rules, not from its code.
struct Model {
    // Meaningful only where open is true; Forget sets the entry back to null.
    std::array<HANDLE, 128> handle{};
    std::array<bool, 128> open{};
    // The value ComInit leaves behind, so a new model matches a table that was just initialized.
    int portNum = -1;
};

// Device names count from 1 while the table counts from 0, so callers pass index + 1: index 9
// becomes COM10.
std::string PathOf(unsigned long long portNumber) {
    return "\\\\.\\COM" + std::to_string(portNumber);
}

class ModelRun {
public:
    explicit ModelRun(unsigned seed) : rng_(seed) {}

    // One random operation; returns a description for the failure message.
    std::string Step() {
        // The call list must hold this step's calls alone, since CompareCalls matches it from the
        // first entry. The open handles are left in place, as they belong to the state under test.
        P().calls.clear();
        ArrangePlatform();
        // Only ComInit may change PortNum; every other operation must leave it.
        model_.portNum = rng_() % 3 == 0 ? -1 : static_cast<int>(rng_() % 128);
        PortNum = model_.portNum;
        const unsigned int nr = PickIndex();
        std::vector<ExpectedCall> want;
        int expected = 0, got = 0;
        std::string what;
        // Taken before the operation changes anything. The range test comes first, so the large
        // indexes from PickIndex do not reach the array.
        const bool usable = nr < 128 && model_.open[nr];
        unsigned char buf[8] = {};
        // Twelve equally likely draws: 8 and 9 share the queue counts, and 10 and 11 both land in
        // the default branch, port detection.
        switch (rng_() % 12) {
            case 0: {
                const int bauds[] = {9600, 300, 115200, 0, -1};
                const int baud = bauds[rng_() % 5];
                // Gives -1 to 5, one step past each end of the accepted codes 0 to 4.
                const int parity = static_cast<int>(rng_() % 7) - 1;
                what = "ComOpen(" + std::to_string(nr) + "," + std::to_string(baud) + "," + std::to_string(parity) + ")";
                got = ComOpen(nr, baud, parity, static_cast<int>(rng_() % 6) - 1, static_cast<int>(rng_() % 9));
                // The stop and data codes are missing from this condition because they do not
                // decide whether an open is accepted. A refused open expects result 0 and no
                // platform call.
                if (nr < 128 && !model_.open[nr] && baud > 0 && parity >= 0 && parity <= 4) {
                    const std::string path = PathOf(nr + 1ull);
                    want.push_back({"CreateFileA", nullptr, path});
                    // A path listed in openError yields no handle, so CreateFileA is the last call
                    // expected and the entry stays closed.
                    if (!P().openError.count(path)) {
                        HANDLE h = CreatedHandle();
                        want.push_back({"SetCommState", h, ""});
                        // The time-outs are set only after the line settings were accepted. If
                        // either step fails, the new handle must be closed again and the model
                        // stays unchanged.
                        if (!P().failCommState) want.push_back({"SetCommTimeouts", h, ""});
                        if (P().failCommState || P().failTimeouts) {
                            want.push_back({"CloseHandle", h, ""});
                        } else {
                            model_.open[nr] = true;
                            model_.handle[nr] = h;
                            expected = 1;
                        }
                    }
                }
                break;
            }
            case 1:
                what = "ComClose(" + std::to_string(nr) + ")";
                got = ComClose(nr);
                if (usable) {
                    want.push_back({"CloseHandle", model_.handle[nr], ""});
                    Forget(nr);
                    expected = 1;
                }
                break;
            case 2:
                what = "ComExit";
                got = ComExit();
                expected = 1;
                // CompareCalls matches by position, so this also requires the ports to be closed
                // in ascending index order.
                for (unsigned int i = 0; i < 128; ++i)
                    if (model_.open[i]) {
                        want.push_back({"CloseHandle", model_.handle[i], ""});
                        Forget(i);
                    }
                break;
            case 3:
                what = "ComInit";
                got = ComInit();
                expected = 1;
                // The one change expected from ComInit: no platform call is predicted, and open
                // ports stay open.
                model_.portNum = -1;
                break;
            case 4:
                what = "ComRead(" + std::to_string(nr) + ")";
                expected = -1;
                if (usable) {
                    want.push_back({"ReadFile", model_.handle[nr], ""});
                    if (!P().failRead && !P().input.empty()) expected = P().input.front();
                }
                got = ComRead(nr);
                break;
            case 5: {
                // Gives -2 to 7, which fits the 8-byte buffer. Zero still makes a platform call,
                // while a negative count makes none and returns 0.
                const int n = static_cast<int>(rng_() % 10) - 2;
                what = "ComRead(" + std::to_string(nr) + ",buf," + std::to_string(n) + ")";
                // Noted before the read, because the read shortens the input.
                const size_t queued = P().input.size();
                got = ComRead(nr, buf, n);
                if (usable && n >= 0) {
                    want.push_back({"ReadFile", model_.handle[nr], ""});
                    if (!P().failRead) expected = static_cast<int>(std::min<size_t>(queued, static_cast<size_t>(n)));
                }
                break;
            }
            case 6:
                what = "ComWrite(" + std::to_string(nr) + ",byte)";
                got = ComWrite(nr, static_cast<int>(rng_()));
                if (usable) {
                    want.push_back({"WriteFile", model_.handle[nr], ""});
                    // The write itself succeeds even at limit 0; the result tells how many bytes
                    // went out.
                    expected = P().writeLimit >= 1 ? 1 : 0;
                }
                break;
            case 7: {
                const int n = static_cast<int>(rng_() % 10) - 2;
                what = "ComWrite(" + std::to_string(nr) + ",buf," + std::to_string(n) + ")";
                got = ComWrite(nr, buf, n);
                if (usable && n >= 0) {
                    want.push_back({"WriteFile", model_.handle[nr], ""});
                    // A partial write reports what was written: 7 bytes asked with a limit of 2
                    // give 2.
                    expected = static_cast<int>(std::min<DWORD>(static_cast<DWORD>(n), P().writeLimit));
                }
                break;
            }
            case 8:
            case 9: {
                const bool in = rng_() % 2;
                what = std::string(in ? "ComGetReadCount(" : "ComGetWriteCount(") + std::to_string(nr) + ")";
                got = in ? ComGetReadCount(nr) : ComGetWriteCount(nr);
                if (usable) {
                    want.push_back({"ClearCommError", model_.handle[nr], ""});
                    if (!P().failClearCommError) expected = static_cast<int>(in ? P().inQue : P().outQue);
                }
                break;
            }
            default: {
                // Gives -4 to 135, so some scans are empty and some go beyond the 128 table
                // entries.
                const int ports = static_cast<int>(rng_() % 140) - 4;
                what = "ComDetectPorts(" + std::to_string(ports) + ")";
                // At least one element, so that data() has storage behind it even for an empty
                // scan. The filler -9 is no valid code, which exposes an entry that was not
                // written.
                std::vector<int> codes(ports > 0 ? ports : 1, -9);
                // Starts above zero to show that the function adds to the caller's count and does
                // not set it.
                int count = 3;
                ComDetectPorts(count, codes.data(), ports);
                int wantCount = 3;
                for (int i = 0; i < ports; ++i) {
                    int code;
                    // A port held by the table is reported as 1 without a platform call. Indexes
                    // from 128 on have no entry and are always probed.
                    if (i < 128 && model_.open[i]) {
                        code = 1;
                    } else {
                        const std::string path = PathOf(static_cast<unsigned long long>(i) + 1);
                        want.push_back({"CreateFileA", nullptr, path});
                        auto e = P().openError.find(path);
                        if (e == P().openError.end()) {
                            // A successful probe must be closed before the next port is tried; the
                            // expected order of calls enforces this.
                            want.push_back({"CloseHandle", CreatedHandle(), ""});
                            code = 1;
                        } else {
                            // 0 means the device does not exist, 2 that it exists but could not be
                            // opened. Both 1 and 2 add to the count.
                            code = e->second == ERROR_FILE_NOT_FOUND ? 0 : 2;
                        }
                    }
                    if (codes[static_cast<size_t>(i)] != code)
                        return what + ": code of port " + std::to_string(i) + " is " +
                               std::to_string(codes[static_cast<size_t>(i)]) + ", model " + std::to_string(code);
                    if (code) ++wantCount;
                }
                got = count;
                expected = wantCount;
                break;
            }
        }
        // Results first, then calls, then state, so the message names the most direct symptom.
        // Leaving early skips the reset of createdSeen_, which does no harm because the run ends
        // there.
        if (got != expected)
            return what + ": result " + std::to_string(got) + ", model " + std::to_string(expected);
        if (std::string d = CompareCalls(want); !d.empty()) return what + ": " + d;
        if (std::string d = CompareState(); !d.empty()) return what + ": " + d;
        return "";
    }

private:
    // Draws new failures, input and limits for the coming step. Ports that are already open keep
    // their handles, so a step can meet an open port whose path would now fail to open.
    void ArrangePlatform() {
        auto& p = P();
        p.openError.clear();
        for (int k = 0; k < 20; ++k) {
            // Reaches COM140 so that probes beyond the table can fail too. Repeated numbers
            // overwrite each other, so a step has at most 20 failing paths.
            const unsigned n = 1 + rng_() % 140;
            const DWORD errors[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE};
            p.openError[PathOf(n)] = errors[rng_() % 3];
        }
        p.failCommState = rng_() % 8 == 0;
        p.failTimeouts = rng_() % 8 == 0;
        p.failClearCommError = rng_() % 6 == 0;
        p.failRead = rng_() % 6 == 0;
        p.input.clear();
        for (unsigned k = rng_() % 6; k > 0; --k) p.input.push_back(static_cast<unsigned char>(rng_()));
        // Three times in four there is no practical limit; otherwise 0 to 2 bytes, which cuts most
        // buffer writes short.
        p.writeLimit = rng_() % 4 == 0 ? static_cast<DWORD>(rng_() % 3) : MAXDWORD;
        p.inQue = rng_() % 50;
        p.outQue = rng_() % 50;
    }

    // Half of the picks lie outside the table, at its first invalid index, at the largest unsigned
    // value, or in between.
    unsigned int PickIndex() {
        switch (rng_() % 6) {
            case 0: return 128;
            case 1: return static_cast<unsigned int>(-1);
            case 2: return 128 + static_cast<unsigned int>(rng_() % 100000);
            default: return static_cast<unsigned int>(rng_() % 8) * 18;  // a few indexes, 0 to 126, met often
        }
    }

    // The handle the stand-in returned for the next CreateFileA not yet matched.
    HANDLE CreatedHandle() {
        auto& calls = P().calls;
        // Resumes after the last match, so successive requests in a port scan get successive
        // handles. Opens recorded without a handle are passed over.
        while (createdSeen_ < calls.size()) {
            const fake::Call& c = calls[createdSeen_++];
            if (c.fn == "CreateFileA" && c.handle) return c.handle;
        }
        return reinterpret_cast<HANDLE>(0xDEAD);  // no such call: the comparison will tell
    }

    void Forget(unsigned int nr) {
        model_.open[nr] = false;
        model_.handle[nr] = nullptr;
    }

    std::string CompareCalls(const std::vector<ExpectedCall>& want) {
        // Rewinds CreatedHandle for the next step, whatever the comparison finds.
        createdSeen_ = 0;
        const auto& calls = P().calls;
        // Equal lengths are settled first, which makes indexing both lists by i valid below.
        if (calls.size() != want.size())
            return std::to_string(calls.size()) + " platform calls, model " + std::to_string(want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const fake::Call& c = calls[i];
            if (c.fn != want[i].fn) return "call " + std::to_string(i) + " is " + c.fn + ", model " + want[i].fn;
            if (want[i].handle && c.handle != want[i].handle) return "call " + std::to_string(i) + " on another handle";
            if (!want[i].path.empty() && c.path != want[i].path) return "opened " + c.path + ", model " + want[i].path;
        }
        return "";
    }

    // State as the stand-in sees it: the handles still open are exactly the
    // model's, and PortNum is the model's.
    std::string CompareState() {
        std::set<HANDLE> modelOpen;
        for (unsigned int i = 0; i < 128; ++i)
            if (model_.open[i]) modelOpen.insert(model_.handle[i]);
        // Comparing whole sets finds a leaked handle as well as one closed too early, for example
        // a probe that was left open.
        if (modelOpen != P().open) return "open handles differ from the model";
        if (PortNum != model_.portNum) return "PortNum " + std::to_string(PortNum);
        return "";
    }

    std::mt19937 rng_;
    Model model_;
    size_t createdSeen_ = 0;
};

// Runs 300 seeds of 300 steps by default. The two environment variables set the first seed and the
// number of runs; 57 and 1 replay seed 57 alone.
TEST(ComToolsModel, RandomSequencesAgreeWithTheModel) {
    unsigned first = 1;
    unsigned runs = 300;
    if (const char* s = std::getenv("TOLVO_MODEL_SEED")) first = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    if (const char* r = std::getenv("TOLVO_MODEL_RUNS")) runs = static_cast<unsigned>(std::strtoul(r, nullptr, 10));
    for (unsigned seed = first; seed < first + runs; ++seed) {
        ComExit();
        ComInit();
        fake::Reset();
        ModelRun run(seed);
        for (int step = 0; step < 300; ++step) {
            const std::string divergence = run.Step();
            if (!divergence.empty()) {
                // FAIL returns from the test. Going on would compare a table and a model that
                // already disagree.
                FAIL() << "seed " << seed << ", step " << step << ": " << divergence;
            }
        }
    }
}

}  // namespace
