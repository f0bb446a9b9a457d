// Function proxies: finding a function and its device, set requests, and the attribute
// cache loaded from the device's snapshot.
#include <cstring>

#include "mivra_internal.h"

namespace mivra {

namespace {

// LoadAttributes appends the function id to this when the snapshot holds no member for the
// function.
const std::string kMissingFunction = kUnexpectedJsonText + "missing function ";

// Letters and digits travel as they are; every other byte as %XX.
void AppendEscaped(std::string &out, const std::string &value) {
    for (char ch : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative; as unsigned char it
        // is 195, and the shift by four below gives its high digit, 12.
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += ch;
        } else {
            out += '%';
            out += HexDigit(static_cast<unsigned>(c) >> 4);
            // The whole byte is passed, so this relies on HexDigit using the low four bits alone,
            // as HexText does too. A space, 0x20, becomes %20.
            out += HexDigit(c);
        }
    }
}

} // namespace

TZFunction::TZFunction(std::string functionClass, std::string functionReference)
    : FunctionClass(std::move(functionClass)), FunctionReference(std::move(functionReference)) {}

// The error is stored before the throw, so a caller that catches the exception can still read it
// from the object. With exceptions disabled this returns normally, which is why callers follow it
// with their own return of the code.
void TZFunction::ReportError(ResultCode code, const std::string &message) {
    LastErrorType = code;
    LastErrorMessage = message;
    if (!ExceptionsDisabled) throw zAPI_Exception("MivraApi error : " + message, code);
}

// Looks the function up, and on failure refreshes the device list once and looks again. The
// refresh drains plug events, so application callbacks can run inside this call and anything that
// uses it. Returns 0 or a negative code; after a failure the descriptor may itself hold a negative
// code.
ResultCode TZFunction::ResolveDescriptor(FunctionDescriptor &descriptor,
                                         std::string &ErrorMessage) {
    descriptor = ApiGetFunction(FunctionClass, FunctionReference, ErrorMessage);
    if (descriptor >= 0) return 0;
    ResultCode result = UpdateDeviceList(ErrorMessage);
    if (result < 0) return result;
    descriptor = ApiGetFunction(FunctionClass, FunctionReference, ErrorMessage);
    return descriptor < 0 ? descriptor : 0;
}

// Writes device only on success, so a caller's pointer keeps its earlier value on every error
// return.
ResultCode TZFunction::ResolveDevice(TZDevice *&device, std::string &ErrorMessage) {
    FunctionDescriptor descriptor = 0;
    ResultCode result = ResolveDescriptor(descriptor, ErrorMessage);
    if (result < 0) return result;
    DeviceDescriptor d = ApiGetFunctionDevice(descriptor, ErrorMessage);
    if (d < 0) return d;
    TZDevice *found = GetDeviceObject(d);
    if (found == nullptr) {
        // The lookups before this succeeded, so without this text the caller would get a failure
        // code with no matching explanation.
        ErrorMessage = "the device API library is not started";
        return ZAPI_NOT_INITIALIZED;
    }
    device = found;
    return 0;
}

// Asks the library for the functions that follow this one in its class, with room for a single
// descriptor. Reaching the end of the list is a success with an empty hardwareId; on an error
// hardwareId is left as it was.
ResultCode TZFunction::NextOfClass(std::string &hardwareId) {
    std::string message;
    FunctionDescriptor own = 0;
    ResultCode result = ResolveDescriptor(own, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    FunctionDescriptor next = 0;
    int32_t needed = 0;
    result = ApiGetFunctionsByClass(FunctionClass, own, &next, static_cast<int32_t>(sizeof next),
                                    needed, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    // Tested before the division below: with a 4-byte descriptor, -4 would divide to -1, pass the
    // end-of-list test, and let the unset descriptor 0 be used as a function.
    if (needed < 0) {
        result = kInvalidListSize;
        ReportError(result, "invalid function list size from the access library: " +
                                std::to_string(needed));
        return result;
    }
    // needed counts bytes, not functions. With a 4-byte descriptor, 8 means two functions follow
    // and the first is already in next, while 0 means this was the last one.
    if (needed / static_cast<int32_t>(sizeof next) == 0) {
        hardwareId.clear();
        return 0;
    }
    DeviceDescriptor device = 0;
    std::string serial, functionId, functionName, value;
    result = ApiGetFunctionInfo(next, device, serial, functionId, functionName, value, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    hardwareId = MakeHardwareId(serial, functionId);
    return 0;
}

// Setting logicalName to "a b" gives "GET /api/<id>/logicalName?logicalName=a%20b HTTP/1.1" and a
// blank line. An empty attribute leaves the path ending after the id and ignores the value. Only
// the value is escaped, so the attribute name must already be fit for a URL.
ResultCode TZFunction::ComposeSetRequest(const std::string &attribute, const std::string &value,
                                         std::string &request, std::string &ErrorMessage) {
    FunctionDescriptor descriptor = 0;
    ResultCode result = ResolveDescriptor(descriptor, ErrorMessage);
    if (result < 0) return result;
    ErrorBuffer err;
    char id[ZAPI_FUNCID_SIZE] = {};
    zapiDeviceDescriptor device = 0;
    result = zapiGetFunctionInfo(descriptor, &device, nullptr, id, nullptr, nullptr, err.text);
    if (result < 0) {
        ErrorMessage = err.str();
        return result;
    }
    std::string text = "GET /api/";
    text += BufferText(id, sizeof id);
    text += '/';
    if (!attribute.empty()) {
        text += attribute;
        text += '?';
        text += attribute;
        text += '=';
        AppendEscaped(text, value);
    }
    text += " HTTP/1.1\r\n\r\n";
    request = std::move(text);
    return 0;
}

// Success means the request was handed over without an error, not that the device applied it.
// Neither the loaded attributes nor CacheExpiration change here, so the new value shows only after
// a later load.
ResultCode TZFunction::WriteAttribute(const std::string &attribute, const std::string &value) {
    std::string message;
    std::string request;
    ResultCode result = ComposeSetRequest(attribute, value, request, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    TZDevice *device = nullptr;
    result = ResolveDevice(device, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    result = HttpRequestAsync(device, request, nullptr, nullptr, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    return 0;
}

// While the cache is valid this answers true without contacting the device, so one just unplugged
// can count as online until expiry. Failures do not go through ReportError: the last error stays
// as it was. A snapshot fetched here is not parsed and does not extend the cache.
bool TZFunction::IsOnline() {
    if (ApiTickCount() < CacheExpiration) return true;
    std::string message;
    TZDevice *device = nullptr;
    if (ResolveDevice(device, message) < 0) return false;
    TJsonParser *snapshot = nullptr;
    return FetchApiSnapshot(device, snapshot, message) >= 0;
}

// Every failure before ParseAttributes returns with the attributes and CacheExpiration of the
// previous load in place.
ResultCode TZFunction::LoadAttributes(int32_t validityMs) {
    std::string message;
    TZDevice *device = nullptr;
    ResultCode result = ResolveDevice(device, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    TJsonParser *snapshot = nullptr;
    result = FetchApiSnapshot(device, snapshot, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    // ResolveDevice keeps its descriptor to itself, so it is looked up again. The id the library
    // reports for it, rather than FunctionReference, is the key into the snapshot.
    FunctionDescriptor descriptor = ApiGetFunction(FunctionClass, FunctionReference, message);
    if (descriptor < 0) {
        ReportError(descriptor, message);
        return descriptor;
    }
    DeviceDescriptor owner = 0;
    std::string serial, functionId, functionName, value;
    result =
        ApiGetFunctionInfo(descriptor, owner, serial, functionId, functionName, value, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    // Functions are members of a struct root. An answer without a tree (status other than
    // 200) or with an array root has no member for the function.
    const JsonNode *node = nullptr;
    if (snapshot != nullptr && snapshot->root != nullptr &&
        snapshot->root->kind == NodeKind::Struct)
        node = snapshot->FindChild(nullptr, functionId);
    if (node == nullptr) {
        ReportError(kUnexpectedJson, kMissingFunction + functionId);
        return kUnexpectedJson;
    }
    ParseAttributes(node);
    // Counted from after the fetch, so a slow request does not use up the validity: at tick 5000,
    // 100 ms gives 5100. A negative validity puts the expiry in the past.
    CacheExpiration = TicksAfter(ApiTickCount(), validityMs);
    return 0;
}

// A member that does not hold a value of the attribute's kind leaves the attribute unknown:
// keeping the value loaded before would pass an old colour off as today's.
size_t TakeText(const JsonNode *member, std::string &attribute) {
    // Set first, so that both early returns below leave the attribute unknown. A nonzero result is
    // the length of a text over the limit; 0 covers a stored text as well as a member of the wrong
    // kind.
    attribute = kInvalidText;
    if (member->kind != NodeKind::String || member->textValue == nullptr) return 0;
    const size_t length = std::strlen(member->textValue);
    if (length > kMaxTextBytes) return length;
    attribute.assign(member->textValue, length);
    return 0;
}

void RecordTextTooLong(TZFunction &function, std::string_view functionId, std::string_view key,
                       size_t length) {
    // Recorded, not raised: the rest of the load stands.
    function.LastErrorType = kTextTooLong;
    // There is one error slot per function, so if several texts are too long, the last one
    // recorded is the one reported.
    function.LastErrorMessage =
        "text attribute " + std::string(key) + " of " + std::string(functionId) + " longer than " +
        std::to_string(kMaxTextBytes) + " bytes: " + std::to_string(length) + " bytes";
}

// The caller passes the value that marks this attribute as unknown, since no single number would
// suit them all.
void TakeNumber(const JsonNode *member, int32_t &attribute, int32_t invalid) {
    // A number wider than 32 bits arrives wrapped: 4294967296 would read as 0.
    if (member->kind == NodeKind::Number && member->wrapped == 0)
        attribute = member->intValue;
    else
        attribute = invalid;
}

} // namespace mivra
