// Device objects, the request channel and the /api.json snapshot, on the simulated bus.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_fixture.h"

using namespace mivra;
using namespace simtest;

namespace {

// Requests are given as raw text ending in a blank line. The device's path takes the place of the
// first slash, so behind a hub "/api.json" becomes "/bySerial/", the serial and "/api.json".
const std::string kApiJson = "GET /api.json HTTP/1.1\r\n\r\n";
// Its answer does not contain "colorLed2" while a snapshot does; the tests use that to tell whose
// answer they were given.
const std::string kSetLed1 = "GET /api/colorLed1/hslColor?hslColor=0x123456 HTTP/1.1\r\n\r\n";
const std::string kOkEmpty = "HTTP/1.1 200 OK\r\n\r\n{}";

// Counts loads of the snapshot in the device's trace, leaving out set requests, so a test can tell
// a reused snapshot from a new one.
size_t ApiJsonRequests(const std::string &serial) {
    const std::vector<std::string> all = zapisim::requests(serial);
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const std::string &r) {
        return r.find("api.json") != std::string::npos;
    }));
}

// Index of the n-th call (0-based) of a function in the trace, or -1.
long IndexOf(const std::vector<std::string> &names, const std::string &function, int n = 0) {
    // The && lets n go down just on a matching name. With n = 1 the first match lowers it to 0 and
    // the second one returns its index.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == function && n-- == 0) return static_cast<long>(i);
    // As -1 is smaller than a real index, a test that compares positions has to make sure that the
    // call was found at all.
    return -1;
}

// Records every completion it is told about.
struct Completions {
    // The count reveals a completion that runs twice. The result starts at 1 so that a callback
    // that did not run cannot be taken for success, which is 0.
    int calls = 0;
    ResultCode result = 1;
    std::string response, message;
};

// The context carries the address of a Completions record, which has to outlive the request it was
// passed with.
void RecordCompletion(TZDevice *, void *context, ResultCode result, const std::string &response,
                      const std::string &message) {
    auto *c = static_cast<Completions *>(context);
    ++c->calls;
    c->result = result;
    c->response = response;
    c->message = message;
}

class CoreDevice : public SimFixture {
protected:
    // Tests just the pending bit, so other bits in Flags do not matter to the check.
    void ExpectIdle(TZDevice *device) { EXPECT_EQ(device->Flags & RequestPending, 0u); }
    void ExpectPending(TZDevice *device) { EXPECT_NE(device->Flags & RequestPending, 0u); }
    // Every request that was opened was closed again.
    void ExpectAllClosed() {
        // Both counters start again at clearTraces. The comparison therefore holds only when no
        // request was open at that moment; otherwise its close is counted without its open.
        EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), zapisim::callCount("zapiRequestClose"));
    }
    // No request operation touched a handle after the last close.
    void ExpectNothingAfterTheLastClose() {
        const std::vector<std::string> names = CallNames();
        // Searches from the end, which gives the last close. The loop below then looks at the
        // calls made after it.
        const auto lastClose = std::find(names.rbegin(), names.rend(), "zapiRequestClose");
        ASSERT_NE(lastClose, names.rend());
        // Walks backwards from the end of the trace up to that close. The rfind at position 0 is a
        // prefix test, so sleeps and list updates may follow, but no further request call.
        for (auto it = names.rbegin(); it != lastClose; ++it)
            EXPECT_EQ(it->rfind("zapiRequest", 0), std::string::npos) << *it;
    }
};

// ---------------------------------------------------------------- registry

TEST_F(CoreDevice, OneObjectPerDescriptorInOrderOfFirstLookup) {
    // 7 is looked up before 3, so that order of first lookup and numeric order would give
    // different registries.
    TZDevice *a = GetDeviceObject(7);
    TZDevice *b = GetDeviceObject(3);
    EXPECT_EQ(GetDeviceObject(7), a);
    EXPECT_NE(a, b);
    // The registry owns the objects through pointers, so the address handed out for 7 stays good
    // when the vector grows for 3.
    const std::vector<std::unique_ptr<TZDevice>> &registry = RunningApiUnit()->DeviceRegistry;
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0].get(), a);
    EXPECT_EQ(registry[1].get(), b);
    EXPECT_EQ(a->Descriptor, 7);
    // A new object has neither snapshot nor path. Both are fetched when first needed, and an
    // expiry of 0 makes the first snapshot fetch ask the device.
    EXPECT_EQ(a->SnapshotExpiry, 0u);
    EXPECT_EQ(a->Snapshot, nullptr);
    EXPECT_EQ(a->Flags, 0u);
    EXPECT_FALSE(a->SubPathKnown);
}

// ---------------------------------------------------------------- request line

TEST_F(CoreDevice, RequestLineBehindAHubCarriesTheDevicePath) {
    TZDevice *device = DeviceOf(kHubLamp);
    std::string response, message;
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    // The first request finds out the path: behind a hub the root device is the hub, and the sub
    // path carries the lamp's serial.
    EXPECT_EQ(device->RootDevice, kHub);
    EXPECT_EQ(device->SubPath, "/bySerial/" + kHubLamp + "/");
    EXPECT_TRUE(device->SubPathKnown);
    EXPECT_EQ(zapisim::requests(kHubLamp),
              std::vector<std::string>{"GET /bySerial/" + kHubLamp + "/api.json HTTP/1.1\r\n\r\n"});
    // rfind with position 0 asks whether the text starts with the given words, without searching
    // the rest.
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    EXPECT_NE(response.find("colorLed1"), std::string::npos);

    // The path is fetched once: a size query and one fill.
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    // Two calls in total after two requests: the second request used the path stored in the device
    // object.
    EXPECT_EQ(zapisim::callCount("zapiGetDevicePath"), 2u);
    ExpectAllClosed();
}

TEST_F(CoreDevice, RequestLineOnTheBusAndWithoutAnySlash) {
    TZDevice *lamp = DeviceOf(kLamp);
    std::string response, message;
    ASSERT_EQ(HttpRequest(lamp, kApiJson, response, message), 0) << message;
    EXPECT_EQ(lamp->RootDevice, kLamp);
    // A device on the bus has the path "/". Putting it in place of the first slash leaves the
    // request as it was.
    EXPECT_EQ(lamp->SubPath, "/");
    EXPECT_EQ(zapisim::requests(kLamp), std::vector<std::string>{kApiJson});

    TZDevice *hubLamp = DeviceOf(kHubLamp);
    // Without a slash there is no place to insert the path, so it ends up in front of the whole
    // text.
    ASSERT_EQ(HttpRequest(hubLamp, "GET x\r\n\r\n", response, message), 0) << message;
    // Not a request line the hub can route, so the hub itself received it.
    EXPECT_EQ(zapisim::requests(kHub),
              std::vector<std::string>{"/bySerial/" + kHubLamp + "/GET x\r\n\r\n"});
    EXPECT_EQ(response, "HTTP/1.1 404 Not Found\r\n\r\n");
}

// ---------------------------------------------------------------- request failures

TEST_F(CoreDevice, FailedPathQueryLeavesTheChannelIdleAndIsRetriedLater) {
    TZDevice *device = DeviceOf(kLamp);
    // Moves the clock away from the fixture's starting tick, so that the expiry checked below can
    // be recognised as the time of this request.
    zapiSleep(3, nullptr);
    const TickCount started = ApiTickCount();
    Completions done;
    zapisim::failNextCalls("zapiGetDevicePath", 1, ZAPI_DEVICE_NOT_FOUND, "no path");
    std::string message;
    // A request that cannot be started reports through the return value and the message. The
    // callback is not used, as the count of 0 further down confirms.
    EXPECT_EQ(HttpRequestAsync(device, kApiJson, RecordCompletion, &done, message),
              ZAPI_DEVICE_NOT_FOUND);
    EXPECT_EQ(message, "no path");
    ExpectIdle(device);
    EXPECT_FALSE(device->SubPathKnown);
    EXPECT_EQ(device->Response, "");
    // Even an attempt that fails before anything is sent marks the snapshot as stale from the
    // current tick.
    EXPECT_EQ(device->SnapshotExpiry, started);
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 0u);
    // True means that nothing is pending any more, which on an idle channel is so at once.
    EXPECT_TRUE(CompletePendingRequest(device, true));
    EXPECT_EQ(done.calls, 0);

    std::string response;
    // SubPathKnown stayed false after the failure, so this request queries the path again and
    // succeeds.
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    EXPECT_TRUE(device->SubPathKnown);
}

TEST_F(CoreDevice, FailedOpenAndFailedWriteEndIdleWithTheLibraryMessage) {
    TZDevice *device = DeviceOf(kLamp);
    Completions done;
    std::string message;
    zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_DEVICE_NOT_FOUND, "gone");
    EXPECT_EQ(HttpRequestAsync(device, kApiJson, RecordCompletion, &done, message),
              ZAPI_DEVICE_NOT_FOUND);
    EXPECT_EQ(message, "gone");
    ExpectIdle(device);
    // Opening failed, so there is no handle, and closing one would be a mistake.
    EXPECT_EQ(zapisim::callCount("zapiRequestClose"), 0u);

    zapisim::failNextCalls("zapiRequestWrite", 1, ZAPI_IO_ERROR, "write failed");
    EXPECT_EQ(HttpRequestAsync(device, kApiJson, RecordCompletion, &done, message), ZAPI_IO_ERROR);
    EXPECT_EQ(message, "write failed");
    ExpectIdle(device);
    // Here the request was open when the write failed, so it has to be closed exactly once on the
    // way out.
    EXPECT_EQ(zapisim::callCount("zapiRequestClose"), 1u);
    EXPECT_EQ(done.calls, 0);
}

TEST_F(CoreDevice, ReadErrorEndsTheRequestWithTheBytesSoFar) {
    TZDevice *device = DeviceOf(kLamp);
    // 20 bytes are enough for the start of the status line, so the check can tell that the part
    // received before the error is handed over and not dropped.
    zapisim::injectRequestFault(kLamp, zapisim::RequestFault::FailAfterBytes, 20);
    std::string response, message;
    EXPECT_EQ(HttpRequest(device, kApiJson, response, message), ZAPI_IO_ERROR);
    EXPECT_EQ(response.size(), 20u);
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(message, "");
    ExpectIdle(device);
    ExpectAllClosed();
}

// ---------------------------------------------------------------- completion

// A failing end-of-data test is the request's failure, with the library's own code and
// message: never a complete answer.
TEST_F(CoreDevice, FailedEndOfDataTestEndsTheRequestWithTheLibraryFailure) {
    // "message" is what the library is made to report and "reported" is what the completion should
    // get. They differ in the last row, where an empty text is replaced by one built from the
    // code.
    const struct {
        const char *what;
        int32_t code;
        std::string message, reported;
        bool afterFirstPiece;
    } cases[] = {
        {"before any byte", ZAPI_IO_ERROR, "eof failed", "eof failed", false},
        {"after the first piece", ZAPI_INVALID_HANDLE, "handle lost", "handle lost", true},
        {"without a message", INT32_MIN, "",
         "the access library's end-of-data test failed with code -2147483648", false},
    };
    TZDevice *device = DeviceOf(kLamp);
    std::string whole, message;
    ASSERT_EQ(HttpRequest(device, kApiJson, whole, message), 0) << message;
    // The answer has to be longer than one read, or the row that fails after the first piece would
    // find the request already complete.
    ASSERT_GT(whole.size(), size_t{ZAPI_READ_MAX});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zapisim::clearTraces();
        // Run directly, this makes the very next end-of-data test fail. Run from the hook on the
        // first read, it lets the test before that read pass and hits the following one, after one
        // piece has arrived.
        auto fail = [&c] { zapisim::failNextCalls("zapiRequestEOF", 1, c.code, c.message); };
        if (c.afterFirstPiece)
            zapisim::beforeNextCall("zapiRequestReadNonBlock", fail);
        else
            fail();
        Completions done;
        // The start itself succeeds; the fault shows up while the answer is being read and so
        // arrives through the callback.
        ASSERT_EQ(HttpRequestAsync(device, kApiJson, RecordCompletion, &done, message), 0);
        // True says that the request has ended, not that it went well. The outcome is in the
        // completion's result.
        EXPECT_TRUE(CompletePendingRequest(device, true));
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.result, c.code);
        EXPECT_EQ(done.message, c.reported);
        // What was read before the failure is still delivered: one full piece of the answer in the
        // second row, nothing in the other two.
        EXPECT_EQ(done.response, c.afterFirstPiece ? whole.substr(0, ZAPI_READ_MAX) : "");
        ExpectIdle(device);
        ExpectAllClosed();
    }

    // The snapshot reports it too, not the reader's complaint about a cut answer.
    zapisim::failNextCalls("zapiRequestEOF", 2, ZAPI_IO_ERROR, "eof failed");
    TJsonParser *snapshot = nullptr;
    EXPECT_EQ(FetchApiSnapshot(device, snapshot, message), ZAPI_IO_ERROR);
    EXPECT_EQ(message, "eof failed");
    EXPECT_EQ(snapshot, nullptr);
}

TEST_F(CoreDevice, PendingSetRequestIsReadAndDroppedWhenTheNextRequestStarts) {
    TZDevice *device = DeviceOf(kLamp);
    std::string message;
    // With no callback the caller takes no interest in the answer, but the request still occupies
    // the device's channel until its answer has been read.
    ASSERT_EQ(HttpRequestAsync(device, kSetLed1, nullptr, nullptr, message), 0) << message;
    ExpectPending(device);
    // Not awaited: nothing was read yet, and the lamp already has the colour.
    EXPECT_EQ(zapisim::callCount("zapiRequestReadNonBlock"), 0u);
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, 0x123456);

    // From here the trace holds just the second request and what it does to the one left pending.
    zapisim::clearTraces();
    std::string response;
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    const std::vector<std::string> names = CallNames();
    const long firstRead = IndexOf(names, "zapiRequestReadNonBlock");
    const long firstClose = IndexOf(names, "zapiRequestClose");
    const long open = IndexOf(names, "zapiRequestOpen");
    // Needed before the comparisons below: a read that was not found would be -1 and count as
    // earlier than the close.
    ASSERT_GE(firstRead, 0);
    EXPECT_LT(firstRead, firstClose);
    // The order is read, close, open. The old answer must be off the channel before the new
    // request starts, or the two could be confused.
    EXPECT_LT(firstClose, open);
    // The new request's answer is the snapshot, not the set request's.
    EXPECT_NE(response.find("\"colorLed2\""), std::string::npos) << response;
    EXPECT_EQ(device->Response, response);
    ExpectIdle(device);
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 1u);
    // Two closes to one open, since the pending request was opened before the trace was cleared.
    EXPECT_EQ(zapisim::callCount("zapiRequestClose"), 2u);
}

TEST_F(CoreDevice, CompletionWithoutWaitingReturnsFalseUntilDataArrives) {
    TZDevice *device = DeviceOf(kLamp);
    // The delay makes sure that the first attempt finds no data, so the difference between waiting
    // and not waiting shows.
    zapisim::setLatency(kLamp, 10, 1000);
    Completions done;
    std::string message;
    ASSERT_EQ(HttpRequestAsync(device, kApiJson, RecordCompletion, &done, message), 0);
    // Without waiting the call gives up at once: the request stays pending and the callback has
    // not run, so it can be asked again later.
    EXPECT_FALSE(CompletePendingRequest(device, false));
    ExpectPending(device);
    EXPECT_EQ(done.calls, 0);

    EXPECT_TRUE(CompletePendingRequest(device, true));
    ExpectIdle(device);
    // The waiting call lets the clock run on until the answer is there, at least the 10 ms set
    // above.
    EXPECT_GE(ApiTickCount(), kStartTick + 10);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(done.message, "");
    EXPECT_EQ(done.response, device->Response);
    EXPECT_EQ(done.response.rfind("HTTP/1.1 200", 0), 0u);
    // With the request finished, another call returns true and does not run the callback a second
    // time.
    EXPECT_TRUE(CompletePendingRequest(device, true));
    EXPECT_EQ(done.calls, 1);
    ExpectAllClosed();
}

TEST_F(CoreDevice, OnlyTheBytesBeforeANulOfEachPieceCount) {
    TZDevice *device = DeviceOf(kLamp);
    std::string response, message;
    // The length of 5 is given because a plain literal would end at its leading NUL, and the tail
    // would not be part of the answer.
    zapisim::answerRaw(kLamp, kOkEmpty + std::string("\0tail", 5));
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    EXPECT_EQ(response, kOkEmpty);

    // A NUL in the first 512-byte piece drops the rest of that piece only.
    std::string first(ZAPI_READ_MAX, 'a');
    // The answer is 512 + 88 = 600 bytes. The NUL at index 100 drops 412 bytes of the first piece,
    // itself included, and the second piece is kept whole, so 188 bytes remain.
    first[100] = '\0';
    const std::string second(88, 'b');
    zapisim::answerRaw(kLamp, first + second);
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    EXPECT_EQ(response, std::string(100, 'a') + second);
}

// ---------------------------------------------------------------- re-entrancy

// A request that application code starts on the same device while a completion waits
// finishes the waiting request first; the waiting loop then stops without touching the
// handle, which belongs to the new request by then.
TEST_F(CoreDevice, BlockingRequestStartedWhileAnotherWaitsOnTheSameDevice) {
    TZDevice *device = DeviceOf(kLamp);
    // The delay forces the outer request to sleep, and the hook on zapiSleep is where the inner
    // request starts.
    zapisim::setLatency(kLamp, 3, 100000);
    std::string innerResponse, innerMessage;
    // Starts at a value that is not success, so the check on it below fails if the hook did not
    // run.
    ResultCode inner = 1;
    bool outerReturned = false;
    std::vector<std::string> touchedAfterBoth;
    zapisim::beforeNextCall("zapiSleep", [&] {
        inner = HttpRequest(device, kSetLed1, innerResponse, innerMessage);
        // Both requests are finished now. A wait that went on would read a handle that is
        // closed and complete once more, through the inner request's callback and its
        // context, which is gone: the first such call is caught here, and that callback taken
        // away, so the fault shows as a failed check rather than a write to a dead record.
        for (const char *function : {"zapiRequestEOF", "zapiRequestReadNonBlock"}) {
            // Takes "function" by value because the hook runs after the loop variable is gone; the
            // rest is captured by reference and lives until the test ends.
            zapisim::beforeNextCall(function, [&, function] {
                if (outerReturned) return;
                touchedAfterBoth.push_back(function);
                device->Callback = nullptr;
            });
        }
    });

    std::string response, message;
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    // Turns the two hooks off once the outer call is back, so that they report just what happened
    // during its wait.
    outerReturned = true;
    EXPECT_EQ(touchedAfterBoth, std::vector<std::string>{});
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(response.find("\"colorLed2\""), std::string::npos) << response;
    EXPECT_EQ(inner, 0) << innerMessage;
    EXPECT_EQ(innerResponse.rfind("HTTP/1.1 200", 0), 0u);
    // Together with the check on the outer answer this shows that the callers were not given each
    // other's responses.
    EXPECT_EQ(innerResponse.find("\"colorLed2\""), std::string::npos) << innerResponse;
    ExpectIdle(device);
    ExpectAllClosed();
    ExpectNothingAfterTheLastClose();
}

TEST_F(CoreDevice, CompletionRunWhileAnotherWaitsOnTheSameRequest) {
    TZDevice *device = DeviceOf(kLamp);
    zapisim::setLatency(kLamp, 3, 100000);
    Completions done;
    std::string message;
    ASSERT_EQ(HttpRequestAsync(device, kApiJson, RecordCompletion, &done, message), 0);
    // The nested call completes the very request that the outer one is waiting for.
    zapisim::beforeNextCall("zapiSleep",
                            [&] { EXPECT_TRUE(CompletePendingRequest(device, true)); });
    EXPECT_TRUE(CompletePendingRequest(device, true));
    // Both calls return true, yet the callback ran once: the outer loop notices that its request
    // has ended and does not complete it again.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result, 0);
    EXPECT_NE(done.response.find("\"colorLed2\""), std::string::npos);
    ExpectIdle(device);
    ExpectAllClosed();
    ExpectNothingAfterTheLastClose();
}

TEST_F(CoreDevice, SetRequestStartedWhileABlockingRequestWaitsStaysPending) {
    TZDevice *device = DeviceOf(kLamp);
    zapisim::setLatency(kLamp, 3, 100000);
    // The nested set request first finishes the waiting one, then takes over the channel and
    // returns without waiting for its own answer.
    zapisim::beforeNextCall("zapiSleep", [&] {
        std::string ignored;
        EXPECT_EQ(HttpRequestAsync(device, kSetLed1, nullptr, nullptr, ignored), 0);
    });
    std::string response, message;
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    // The blocking caller must get the answer to its own request, even though the channel already
    // belongs to another by the time it returns.
    EXPECT_NE(response.find("\"colorLed2\""), std::string::npos) << response;
    // The set request owns the channel now; the next request reads and drops its answer.
    ExpectPending(device);
    EXPECT_EQ(zapisim::lampState(kLamp)->led[0].hslColor, 0x123456);
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    ExpectIdle(device);
    ExpectAllClosed();
}

TEST_F(CoreDevice, RequestStartedWhilePendingOneIsFinishedForANewOneIsFinishedToo) {
    // Finishing the pending request once is not enough here, since the channel may be taken again
    // during that wait. The new request has to go on until the channel is free.
    TZDevice *device = DeviceOf(kLamp);
    zapisim::setLatency(kLamp, 3, 100000);
    std::string message;
    ASSERT_EQ(HttpRequestAsync(device, kSetLed1, nullptr, nullptr, message), 0);
    // While the new request finishes the pending one, yet another one starts.
    zapisim::beforeNextCall("zapiSleep", [&] {
        std::string ignored;
        EXPECT_EQ(HttpRequestAsync(device,
                                   "GET /api/colorLed2/hslColor?hslColor=0x654321 HTTP/1.1\r\n\r\n",
                                   nullptr, nullptr, ignored),
                  0);
    });
    std::string response;
    ASSERT_EQ(HttpRequest(device, kApiJson, response, message), 0) << message;
    // The pending set request, the one from the hook and the blocking one were all sent; the
    // blocking one, which had to wait for both, comes last.
    EXPECT_EQ(zapisim::requests(kLamp).size(), 3u);
    EXPECT_EQ(zapisim::requests(kLamp).back(), kApiJson);
    EXPECT_NE(response.find("\"colorLed2\""), std::string::npos) << response;
    ExpectIdle(device);
    ExpectAllClosed();
}

struct Chain {
    // Shared by both completions of the chain. The counter tells the first from the second, and
    // the answers are kept in the order of arrival.
    Completions done;
    std::vector<std::string> responses;
};

// Starts one follow-up request from inside the first completion.
void ChainRequest(TZDevice *device, void *context, ResultCode result, const std::string &response,
                  const std::string &message) {
    auto *chain = static_cast<Chain *>(context);
    RecordCompletion(device, &chain->done, result, response, message);
    chain->responses.push_back(response);
    // Just the first completion starts a follow-up. Without this condition the chain would renew
    // itself with each answer.
    if (chain->done.calls == 1) {
        std::string ignored;
        HttpRequestAsync(device, kSetLed1, ChainRequest, chain, ignored);
    }
}

TEST_F(CoreDevice, CallbackMayStartTheNextRequestOnItsDevice) {
    TZDevice *device = DeviceOf(kLamp);
    Chain chain;
    std::string message;
    ASSERT_EQ(HttpRequestAsync(device, kApiJson, ChainRequest, &chain, message), 0);
    // Returns when the first request is done, although its callback has already put another one on
    // the same channel. The follow-up needs a call of its own.
    EXPECT_TRUE(CompletePendingRequest(device, true));
    ASSERT_EQ(chain.done.calls, 1);
    EXPECT_NE(chain.responses[0].find("\"colorLed2\""), std::string::npos);
    ExpectPending(device); // the follow-up

    EXPECT_TRUE(CompletePendingRequest(device, true));
    ASSERT_EQ(chain.done.calls, 2);
    // The second answer belongs to the set request, so the channel's buffer was not still holding
    // the snapshot.
    EXPECT_EQ(chain.responses[1].find("\"colorLed2\""), std::string::npos);
    EXPECT_EQ(chain.done.result, 0);
    ExpectIdle(device);
    ExpectAllClosed();
}

// ---------------------------------------------------------------- snapshot

TEST_F(CoreDevice, SnapshotIsReusedForFiveMilliseconds) {
    TZDevice *device = DeviceOf(kLamp);
    TJsonParser *first = nullptr, *again = nullptr;
    // Filled in beforehand to show that a successful fetch clears the message.
    std::string message = "stale";
    ASSERT_EQ(FetchApiSnapshot(device, first, message), 0) << message;
    EXPECT_EQ(message, "");
    ASSERT_NE(first, nullptr);
    // The caller gets a pointer into the device object, which stays the owner. It must not be
    // deleted or kept beyond a fetch that may replace the snapshot.
    EXPECT_EQ(first, device->Snapshot.get());
    ASSERT_NE(first->root, nullptr);
    EXPECT_NE(first->FindChild(nullptr, "colorLed1"), nullptr);
    EXPECT_EQ(device->SnapshotExpiry, kStartTick + 5);

    // Four ticks after the load the expiry at +5 has not been reached, so the same object comes
    // back without a request.
    zapisim::advanceClock(4);
    ASSERT_EQ(FetchApiSnapshot(device, again, message), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(ApiJsonRequests(kLamp), 1u);

    // At exactly +5 the snapshot is too old. The new load sets the expiry to +10, counted from its
    // own time.
    zapisim::advanceClock(1);
    ASSERT_EQ(FetchApiSnapshot(device, again, message), 0);
    EXPECT_EQ(ApiJsonRequests(kLamp), 2u);
    EXPECT_EQ(device->SnapshotExpiry, kStartTick + 10);
}

TEST_F(CoreDevice, AnyRequestMakesTheSnapshotStaleAtOnce) {
    TZDevice *device = DeviceOf(kLamp);
    TJsonParser *snapshot = nullptr;
    std::string message;
    ASSERT_EQ(FetchApiSnapshot(device, snapshot, message), 0) << message;
    ASSERT_EQ(HttpRequestAsync(device, kSetLed1, nullptr, nullptr, message), 0);
    // The expiry drops from +5 to the current tick, so the next fetch loads again although the
    // clock has not moved.
    EXPECT_EQ(device->SnapshotExpiry, kStartTick);
    // This fetch first finishes the pending set request and then asks for the snapshot, so what it
    // reads already includes the write.
    ASSERT_EQ(FetchApiSnapshot(device, snapshot, message), 0) << message;
    EXPECT_EQ(ApiJsonRequests(kLamp), 2u);
    // The fresh snapshot shows the colour the set request wrote.
    const JsonNode *led = snapshot->FindChild(nullptr, "colorLed1");
    ASSERT_NE(led, nullptr);
    const JsonNode *hsl = snapshot->FindChild(led, "hslColor");
    ASSERT_NE(hsl, nullptr);
    ASSERT_EQ(hsl->kind, NodeKind::Number);
    EXPECT_EQ(hsl->intValue, 0x123456);
}

TEST_F(CoreDevice, FailedSnapshotRequestIsRepeatedOnceAfterARefresh) {
    TZDevice *device = DeviceOf(kLamp);
    TJsonParser *snapshot = nullptr;
    std::string message;
    zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_IO_ERROR, "busy");
    ASSERT_EQ(FetchApiSnapshot(device, snapshot, message), 0) << message;
    // The text "busy" of the first attempt must not remain in the message once the repeat has
    // worked.
    EXPECT_EQ(message, "");
    ASSERT_NE(snapshot, nullptr);
    const std::vector<std::string> names = CallNames();
    const long refresh = IndexOf(names, "zapiUpdateDeviceList");
    // Expected order: failed open, refresh of the device list, second open. The refresh in between
    // gives the repeat a new chance.
    EXPECT_LT(IndexOf(names, "zapiRequestOpen", 0), refresh);
    EXPECT_LT(refresh, IndexOf(names, "zapiRequestOpen", 1));
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 2u);
}

TEST_F(CoreDevice, SnapshotFailuresKeepTheOldSnapshotStale) {
    TZDevice *device = DeviceOf(kLamp);
    TJsonParser *old = nullptr;
    std::string message;
    ASSERT_EQ(FetchApiSnapshot(device, old, message), 0) << message;
    // Makes the good snapshot expire; otherwise the fetches below would return it and not reach
    // the failing calls.
    zapisim::advanceClock(5);

    // Failing twice.
    zapisim::failNextCalls("zapiRequestOpen", 2, ZAPI_IO_ERROR, "still busy");
    TJsonParser *out = nullptr;
    EXPECT_EQ(FetchApiSnapshot(device, out, message), ZAPI_IO_ERROR);
    EXPECT_EQ(message, "still busy");
    EXPECT_EQ(out, nullptr);
    // One refresh for two failed requests: after the repeat has failed as well, the fetch gives up
    // with the library's code and message.
    EXPECT_EQ(zapisim::callCount("zapiUpdateDeviceList"), 1u);

    // A failing refresh: its code, and no second request.
    zapisim::clearTraces();
    zapisim::failNextCalls("zapiRequestOpen", 1, ZAPI_IO_ERROR, "busy");
    // When the refresh itself fails, its code and message replace those of the request, and the
    // repeat is left out.
    zapisim::failNextCalls("zapiUpdateDeviceList", 1, ZAPI_NOT_INITIALIZED, "no list");
    EXPECT_EQ(FetchApiSnapshot(device, out, message), ZAPI_NOT_INITIALIZED);
    EXPECT_EQ(message, "no list");
    EXPECT_EQ(zapisim::callCount("zapiRequestOpen"), 1u);

    // The old object is kept, so pointers to it remain good, but its expiry is not in the future
    // and the next fetch will ask the device again.
    EXPECT_EQ(device->Snapshot.get(), old);
    EXPECT_LE(device->SnapshotExpiry, ApiTickCount());
}

TEST_F(CoreDevice, RejectedAnswerGivesTheReaderMessageAndKeepsTheOldSnapshot) {
    TZDevice *device = DeviceOf(kLamp);
    TJsonParser *old = nullptr;
    std::string message;
    ASSERT_EQ(FetchApiSnapshot(device, old, message), 0) << message;

    // Bad in different places: no HTTP at all, a broken literal, no blank line, a status code with
    // a letter, and a text cut by a NUL. The length of 29 keeps that NUL and the two characters
    // after it.
    const std::string answers[] = {
        "garbage",
        "HTTP/1.1 200 OK\r\n\r\n{\"module\":nul}",
        "HTTP/1.1 200 OK\r\nno body",
        "HTTP/1.1 2x0 OK\r\n\r\n{}",
        std::string("HTTP/1.1 200 OK\r\n\r\n{\"a\":\"b\0\"}", 29),
    };
    for (const std::string &answer : answers) {
        std::string expected;
        try {
            // The expected text comes from running the reader on the same bytes. Of an answer with
            // a NUL just the part before it counts; without one, find gives npos and substr keeps
            // the whole text.
            TJsonParser parser(answer.substr(0, answer.find('\0')));
            ADD_FAILURE() << "the reader accepts " << answer;
        } catch (const Exception &e) {
            expected = std::string("unexpected JSON structure: ") + e.what();
        }
        zapisim::answerRaw(kLamp, answer);
        // Without the step the good snapshot would still be fresh in the first round, and the bad
        // answer would not be requested.
        zapisim::advanceClock(5);
        TJsonParser *out = nullptr;
        EXPECT_EQ(FetchApiSnapshot(device, out, message), kUnexpectedJson) << answer;
        EXPECT_EQ(message, expected);
        EXPECT_EQ(device->Snapshot.get(), old);
        EXPECT_LE(device->SnapshotExpiry, ApiTickCount());
    }

    // The next good answer replaces it.
    const size_t before = ApiJsonRequests(kLamp);
    TJsonParser *fresh = nullptr;
    ASSERT_EQ(FetchApiSnapshot(device, fresh, message), 0) << message;
    // The clock has not moved since the last rejected answer, yet a request goes out: a rejected
    // answer does not start a new 5 ms period.
    EXPECT_EQ(ApiJsonRequests(kLamp), before + 1);
    EXPECT_EQ(fresh, device->Snapshot.get());
    ASSERT_NE(fresh->root, nullptr);
    EXPECT_NE(fresh->FindChild(nullptr, "colorLed1"), nullptr);
}

TEST_F(CoreDevice, AnswerOtherThan200IsACachedSnapshotWithoutATree) {
    TZDevice *device = DeviceOf(kLamp);
    zapisim::answerRaw(kLamp, "HTTP/1.1 404 Not Found\r\n\r\n");
    TJsonParser *snapshot = nullptr;
    std::string message;
    // A 404 is a complete HTTP answer, so the fetch succeeds. The caller has to check statusCode
    // or root before expecting any data.
    ASSERT_EQ(FetchApiSnapshot(device, snapshot, message), 0) << message;
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->statusCode, 404);
    EXPECT_EQ(snapshot->root, nullptr);
    EXPECT_EQ(snapshot->FindChild(nullptr, "colorLed1"), nullptr);

    TJsonParser *again = nullptr;
    ASSERT_EQ(FetchApiSnapshot(device, again, message), 0);
    // The snapshot without a tree is reused like a normal one, so a device that answers 404 is not
    // asked again within the 5 ms.
    EXPECT_EQ(again, snapshot);
    EXPECT_EQ(zapisim::requests(kLamp).size(), 1u);
}

TEST_F(CoreDevice, RegistryEndsWithARequestStillPending) {
    TZDevice *device = DeviceOf(kLamp);
    std::string message;
    ASSERT_EQ(HttpRequestAsync(device, kSetLed1, nullptr, nullptr, message), 0);
    // The registry has to cope with a request whose answer was not read. The device pointer taken
    // above is gone after this and is not used again.
    FreeDeviceRegistry();
    EXPECT_TRUE(RunningApiUnit()->DeviceRegistry.empty());
    FreeDeviceRegistry(); // a second end changes nothing
    EXPECT_TRUE(RunningApiUnit()->DeviceRegistry.empty());
}

} // namespace
