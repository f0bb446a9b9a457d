// Device objects: one per device descriptor, each with a one-request channel and the
// device's /api.json snapshot, and the reading of a device's answers.
#include <cstring>
#include <new>

#include "mivra_internal.h"

namespace mivra {

namespace {

constexpr TickCount kSnapshotLifetimeMs = 5;
// A device path is a short text; anything beyond this is a broken answer of the library.
constexpr int32_t kMaxDevicePath = 65536;
// The most of a refusing device's own words that a message repeats.
constexpr size_t kMaxReasonBytes = 256;

ResultCode FetchDevicePath(TZDevice *device, ErrorBuffer &err, std::string &ErrorMessage) {
    char root[ZAPI_ROOTDEVICE_SIZE] = {};
    int32_t needed = 0;
    ResultCode result = zapiGetDevicePath(device->Descriptor, root, nullptr, 0, &needed, err.text);
    if (result < 0) {
        ErrorMessage = err.str();
        return result;
    }
    if (needed <= 0 || needed > kMaxDevicePath) {
        ErrorMessage =
            "invalid device path size from the access library: " + std::to_string(needed);
        return kInvalidPathSize;
    }
    std::vector<char> path(static_cast<size_t>(needed), '\0');
    int32_t unused = 0;
    result = zapiGetDevicePath(device->Descriptor, root, path.data(), needed, &unused, err.text);
    if (result < 0) {
        ErrorMessage = err.str();
        return result;
    }
    device->RootDevice = BufferText(root, sizeof root);
    device->SubPath = BufferText(path.data(), path.size());
    device->SubPathKnown = true;
    return 0;
}

// The request with its first "/" replaced by the device's path; the path goes in front
// of a request that has none.
std::string RewriteRequestLine(const std::string &request, const std::string &subPath) {
    size_t slash = request.find('/');
    if (slash == std::string::npos) return subPath + request;
    std::string text;
    text.reserve(request.size() + subPath.size());
    text.append(request, 0, slash).append(subPath).append(request, slash + 1);
    return text;
}

// The access library's message for a failed call, or a text of our own when it gave none.
std::string FailureText(const ErrorBuffer &err, const char *what, ResultCode code) {
    std::string text = err.str();
    if (text.empty())
        text = std::string("the access library's ") + what + " failed with code " +
               std::to_string(code);
    return text;
}

// Ends the pending request: the handle is closed and the channel idle before the callback
// runs, so a callback that starts the next request finds the channel free.
void FinishRequest(TZDevice *device, ResultCode result, const std::string &message) {
    RequestCallback callback = device->Callback;
    void *context = device->CallbackContext;
    zapiRequestClose(&device->Handle);
    device->Flags &= ~RequestPending;
    if (callback != nullptr) {
        // A copy: the callback may start a request that clears Response.
        const std::string response = device->Response;
        callback(device, context, result, response, message);
    }
}

// The serials named by the answer's module members.
std::vector<std::string_view> ModuleSerials(const TJsonParser &parser) {
    std::vector<std::string_view> serials;
    const JsonNode *root = parser.root;
    if (root == nullptr || root->kind != NodeKind::Struct || root->items == nullptr) return serials;
    for (int32_t i = 0; i < root->itemCount; ++i) {
        const JsonNode *member = root->items[i];
        if (member == nullptr || member->Name() != kModuleFunctionId ||
            member->kind != NodeKind::Struct || member->items == nullptr)
            continue;
        for (int32_t j = 0; j < member->itemCount; ++j) {
            const JsonNode *child = member->items[j];
            if (child != nullptr && child->kind == NodeKind::String &&
                child->textValue != nullptr && child->Name() == "serialNumber")
                serials.emplace_back(child->textValue);
        }
    }
    return serials;
}

// The whole answer read; kUnexpectedJson with the reader's message when it cannot be.
ResultCode ReadAnswer(const std::string &response, std::unique_ptr<TJsonParser> &parser,
                      std::string &ErrorMessage) {
    try {
        parser = std::make_unique<TJsonParser>(response);
        return 0;
    } catch (const Exception &e) {
        ErrorMessage = kUnexpectedJsonText + e.what();
    } catch (const std::bad_alloc &) {
        // An answer too big to hold is as unreadable as a malformed one.
        ErrorMessage = kUnexpectedJsonText + "out of memory";
    }
    return kUnexpectedJson;
}

// An answer whose module names another serial is another device's answer, or garbage: none
// of it may reach this device's proxies, or calls built from it would reach that device.
ResultCode CheckAnswerIdentity(TZDevice *device, const TJsonParser &parser,
                               std::string &ErrorMessage) {
    const std::vector<std::string_view> serials = ModuleSerials(parser);
    if (serials.empty()) return 0;
    if (!device->SerialKnown) {
        DeviceInfo info;
        std::string message;
        ResultCode result = ApiGetDeviceInfo(device->Descriptor, info, message);
        if (result < 0) {
            ErrorMessage = message;
            return result;
        }
        device->Serial = info.serialNumber();
        device->SerialKnown = true;
    }
    for (std::string_view serial : serials) {
        if (serial == device->Serial) continue;
        std::string shown(serial.substr(0, kMaxTextBytes));
        if (serial.size() > kMaxTextBytes) shown += "...";
        ErrorMessage = kUnexpectedJsonText + "the module member names serial " + shown +
                       ", not the device's " + device->Serial;
        return kUnexpectedJson;
    }
    return 0;
}

} // namespace

const std::string kApiJsonRequest = "GET /api.json HTTP/1.1\r\n\r\n";

TZDevice::TZDevice(DeviceDescriptor descriptor) : Descriptor(descriptor) {}

// A request still pending is neither read nor closed.
TZDevice::~TZDevice() = default;

TZDevice *GetDeviceObject(DeviceDescriptor descriptor) {
    MivraApiUnit::State *unit = RunningApiUnit();
    if (unit == nullptr) return nullptr;
    std::vector<std::unique_ptr<TZDevice>> &registry = unit->DeviceRegistry;
    for (const std::unique_ptr<TZDevice> &device : registry)
        if (device->Descriptor == descriptor) return device.get();
    registry.push_back(std::make_unique<TZDevice>(descriptor));
    return registry.back().get();
}

ResultCode HttpRequestAsync(TZDevice *device, const std::string &request, RequestCallback callback,
                            void *context, std::string &ErrorMessage) {
    ErrorBuffer err;
    // A callback run by the completion may start yet another request; finish each in turn,
    // so that no open handle is overwritten.
    while (device->Flags & RequestPending)
        CompletePendingRequest(device, true);

    device->Flags |= RequestPending;
    ++device->RequestGeneration;
    device->Response.clear();
    device->ReceivedBytes = 0;
    device->Callback = callback;
    device->CallbackContext = context;
    device->SnapshotExpiry = ApiTickCount();

    if (!device->SubPathKnown) {
        ResultCode result = FetchDevicePath(device, err, ErrorMessage);
        if (result < 0) {
            device->Flags &= ~RequestPending;
            return result;
        }
    }

    const std::string text = RewriteRequestLine(request, device->SubPath);
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
        device->Flags &= ~RequestPending;
        ErrorMessage = "request too long";
        return ZAPI_INVALID_ARGUMENT;
    }

    ResultCode result = zapiRequestOpen(&device->Handle, device->RootDevice.c_str(), err.text);
    if (result < 0) {
        device->Flags &= ~RequestPending;
        ErrorMessage = err.str();
        return result;
    }
    result =
        zapiRequestWrite(&device->Handle, text.data(), static_cast<int32_t>(text.size()), err.text);
    if (result < 0) {
        ErrorMessage = err.str();
        zapiRequestClose(&device->Handle);
        device->Flags &= ~RequestPending;
        return result;
    }
    return 0;
}

bool CompletePendingRequest(TZDevice *device, bool wait) {
    if (!(device->Flags & RequestPending)) return true;
    ErrorBuffer err;
    std::string message;
    char buffer[ZAPI_READ_MAX + 1];
    const uint32_t generation = device->RequestGeneration;
    // Application code runs inside the waits. If it started a request on this device, that
    // call has already finished ours (its callback ran once, its handle is closed), and the
    // handle now belongs to the new request, which is not ours to read.
    auto finishedElsewhere = [&] {
        return !(device->Flags & RequestPending) || device->RequestGeneration != generation;
    };

    for (;;) {
        const int32_t eof = zapiRequestEOF(&device->Handle, err.text);
        if (eof < 0) {
            FinishRequest(device, eof, FailureText(err, "end-of-data test", eof));
            return true;
        }
        if (eof > 0) {
            FinishRequest(device, 0, message);
            return true;
        }
        // Bytes the library claims but did not write are NULs, so they add nothing.
        std::memset(buffer, 0, sizeof buffer);
        int32_t n = zapiRequestReadNonBlock(&device->Handle, buffer, ZAPI_READ_MAX, err.text);
        if (finishedElsewhere()) return true;
        if (n < 0) {
            FinishRequest(device, n, FailureText(err, "read", n));
            return true;
        }
        if (n > ZAPI_READ_MAX) {
            // More than was asked for: the buffer does not hold what the count claims.
            message = "invalid read size from the access library: " + std::to_string(n);
            FinishRequest(device, kInvalidReadSize, message);
            return true;
        }
        if (n > 0) {
            // Counted as read, NULs too, so that no answer streams on without end; what is
            // left of a refused answer is never read.
            device->ReceivedBytes += static_cast<uint64_t>(n);
            if (device->ReceivedBytes > kMaxAnswerBytes) {
                FinishRequest(device, kAnswerTooLarge,
                              "device answer longer than " + std::to_string(kMaxAnswerBytes) +
                                  " bytes");
                return true;
            }
            // Only the bytes before a NUL count.
            device->Response += BufferText(buffer, static_cast<size_t>(n));
            continue;
        }
        if (!wait) return false;
        SleepWithEvents(1, message);
        if (finishedElsewhere()) return true;
    }
}

void BlockingRequestDone(TZDevice *, void *context, ResultCode result, const std::string &response,
                         const std::string &message) {
    auto *outcome = static_cast<blockingCallbackCtx *>(context);
    outcome->Result = result;
    outcome->Response = response;
    outcome->Message = message;
}

ResultCode HttpRequest(TZDevice *device, const std::string &request, std::string &response,
                       std::string &ErrorMessage) {
    blockingCallbackCtx outcome;
    ResultCode result =
        HttpRequestAsync(device, request, BlockingRequestDone, &outcome, ErrorMessage);
    if (result < 0) return result;
    CompletePendingRequest(device, true);
    response = std::move(outcome.Response);
    ErrorMessage = std::move(outcome.Message);
    return outcome.Result;
}

ResultCode AnswerOutcome(const std::string &response, std::string &ErrorMessage) {
    std::unique_ptr<TJsonParser> answer;
    const ResultCode result = ReadAnswer(response, answer, ErrorMessage);
    if (result < 0) return result;
    if (answer->statusCode == 200) return 0;
    // The device's own words, made safe to show.
    const size_t body = response.find("\r\n\r\n");
    std::string reason;
    if (body != std::string::npos)
        for (char c : response.substr(body + 4, kMaxReasonBytes + 1)) {
            const auto byte = static_cast<unsigned char>(c);
            reason += byte < 0x20 || byte == 0x7F ? '?' : c;
        }
    if (reason.size() > kMaxReasonBytes) reason = reason.substr(0, kMaxReasonBytes - 3) + "...";
    ErrorMessage = reason.empty() ? "the device answered " + std::to_string(answer->statusCode) +
                                        answer->statusMessage
                                  : reason;
    return kDeviceRefused;
}

ResultCode FetchApiSnapshot(TZDevice *device, TJsonParser *&snapshot, std::string &ErrorMessage) {
    if (SnapshotHeld(device)) {
        if (device->HeldResult < 0) {
            ErrorMessage = device->HeldMessage;
            return device->HeldResult;
        }
        snapshot = device->Snapshot.get();
        return 0;
    }
    if (ApiTickCount() < device->SnapshotExpiry) {
        snapshot = device->Snapshot.get();
        return 0;
    }
    std::string response;
    ResultCode result = HttpRequest(device, kApiJsonRequest, response, ErrorMessage);
    if (result < 0) {
        result = UpdateDeviceList(ErrorMessage);
        if (result < 0) return result;
        result = HttpRequest(device, kApiJsonRequest, response, ErrorMessage);
        if (result < 0) return result;
    }

    return AdoptApiAnswer(device, response, snapshot, ErrorMessage);
}

ResultCode AdoptApiAnswer(TZDevice *device, const std::string &response, TJsonParser *&snapshot,
                          std::string &ErrorMessage) {
    std::unique_ptr<TJsonParser> parser;
    ResultCode result = ReadAnswer(response, parser, ErrorMessage);
    if (result < 0) return result;
    result = CheckAnswerIdentity(device, *parser, ErrorMessage);
    if (result < 0) return result;
    device->Snapshot = std::move(parser);
    snapshot = device->Snapshot.get();
    device->SnapshotExpiry = TicksAfter(ApiTickCount(), kSnapshotLifetimeMs);
    return 0;
}

void FreeDeviceRegistry() {
    MivraApiUnit::State *unit = RunningApiUnit();
    if (unit == nullptr) return;
    for (std::unique_ptr<TZDevice> &device : unit->DeviceRegistry)
        device.reset();
    unit->DeviceRegistry.clear();
}

} // namespace mivra
