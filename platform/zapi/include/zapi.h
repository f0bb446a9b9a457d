/*
 * zapi: device access library (stand-in on a simulated USB bus).
 *
 * Twenty-five C functions with C linkage and the C calling convention.
 *
 * Common rules
 * - Results are signed 32-bit codes: 0 or more is success, negative is one of the
 *   ZAPI_* error codes below.
 * - `errmsg` is a caller buffer of ZAPI_ERRMSG_SIZE (257) bytes, or NULL. On failure the
 *   library writes a zero-terminated reason into it; on success it is left as the caller
 *   set it (callers zero its first byte). It never writes past 257 bytes.
 * - Every text the library writes into a caller buffer fits the buffer's stated size and
 *   is zero-terminated.
 * - Callbacks run only on the caller's thread, from inside library calls:
 *   device arrival and removal inside zapiUpdateDeviceList, while the device callback
 *   lock is held; function value updates inside zapiHandleEvents and zapiSleep, while the
 *   function callback lock is held. Log lines may come from any call.
 * - Descriptors are positive (never 0), unique, and stable for the life of the process
 *   for the same device at the same place on the bus (and the same function of it), while
 *   the bus remembers that device: one unplugged while 1024 other devices were unplugged
 *   after it is forgotten and comes back with new descriptors (the old ones never name
 *   anything again).
 * - Before zapiInitAPI has succeeded every function returns ZAPI_NOT_INITIALIZED, except
 *   zapiInitAPI itself, zapiGetTickCount and the zapiRegister*Callback/LogFunction ones.
 * - Exceptions: no C++ exception ever leaves a function of this library. A failure inside it
 *   returns ZAPI_INTERNAL_ERROR with the reason in errmsg (a function without errmsg also
 *   sends the reason to the log callback); zapiGetTickCount still returns the time.
 *   Callbacks should not throw. An exception one lets out is caught where the library called
 *   it and dropped: the library finishes its work (the remaining callbacks still run, the
 *   locks are released) and the call, had it succeeded otherwise, returns
 *   ZAPI_INTERNAL_ERROR naming the callback and the exception's text.
 */
#ifndef ZAPI_H
#define ZAPI_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define ZAPI_CALL __cdecl
#else
#define ZAPI_CALL
#endif

#if defined(_WIN32)
#define ZAPI_EXPORT __declspec(dllexport)
#else
#define ZAPI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. -8 is left free: the layer above uses it for unreadable answers. */
#define ZAPI_SUCCESS 0
#define ZAPI_NOT_INITIALIZED (-1)    /* zapiInitAPI has not succeeded yet */
#define ZAPI_INVALID_ARGUMENT (-2)   /* NULL pointer, negative size, bad text */
#define ZAPI_BUFFER_TOO_SMALL (-3)   /* an output buffer cannot hold the answer */
#define ZAPI_DEVICE_NOT_FOUND (-4)   /* unknown or unplugged device */
#define ZAPI_FUNCTION_NOT_FOUND (-5) /* unknown function, descriptor or class */
#define ZAPI_IO_ERROR (-6)           /* the device failed or vanished during a request */
#define ZAPI_TIMEOUT (-7)            /* the device did not answer in time */
#define ZAPI_INVALID_HANDLE (-9)     /* request handle not open */
#define ZAPI_UNSUPPORTED_HUB (-10)   /* hub URL other than "usb" */
#define ZAPI_CONFIG_ERROR (-11)      /* the simulated bus description is malformed */
#define ZAPI_INTERNAL_ERROR                                                                        \
    (-12) /* the library failed inside (out of memory, a fault), or a                              \
             callback threw; see "Exceptions" above */

#define ZAPI_ERRMSG_SIZE 257

/* DeviceInfo: a 119-byte record filled by zapiGetDeviceInfo. */
/* clang-format off */
#define ZAPI_DEVINFO_SIZE 119
#define ZAPI_DEVINFO_VENDORID_OFS 0     /* uint16, little endian */
#define ZAPI_DEVINFO_PRODUCTID_OFS 2    /* uint16, little endian */
#define ZAPI_DEVINFO_DEVRELEASE_OFS 4   /* uint16, little endian */
#define ZAPI_DEVINFO_LOGICALNAME_OFS 8  /* zero-terminated within 20 bytes */
#define ZAPI_DEVINFO_LOGICALNAME_SIZE 20
#define ZAPI_DEVINFO_PRODUCTNAME_OFS 28 /* zero-terminated within 28 bytes */
#define ZAPI_DEVINFO_PRODUCTNAME_SIZE 28
#define ZAPI_DEVINFO_SERIAL_OFS 56      /* zero-terminated within 20 bytes */
#define ZAPI_DEVINFO_SERIAL_SIZE 20
#define ZAPI_DEVINFO_FIRMWARE_OFS 76    /* zero-terminated within 22 bytes */
#define ZAPI_DEVINFO_FIRMWARE_SIZE 22
#define ZAPI_DEVINFO_BEACON_OFS 98      /* one byte, 0 or 1; bytes 99..118 are zero */
/* clang-format on */

/* Sizes of the text outputs of zapiGetFunctionInfo and zapiGetDevicePath. */
#define ZAPI_SERIAL_SIZE 21
#define ZAPI_FUNCID_SIZE 21
#define ZAPI_FUNCNAME_SIZE 21
#define ZAPI_FUNCVAL_SIZE 17
#define ZAPI_ROOTDEVICE_SIZE 21
#define ZAPI_READ_MAX 512

typedef int32_t zapiDeviceDescriptor;
typedef int32_t zapiFunctionDescriptor;

/* An open request: 8 opaque bytes owned by the caller, passed by address. */
typedef struct zapiRequestHandle {
    unsigned char opaque[8];
} zapiRequestHandle;

typedef void(ZAPI_CALL *zapiLogCallback)(const char *line);
typedef void(ZAPI_CALL *zapiDeviceCallback)(zapiDeviceDescriptor device);
typedef void(ZAPI_CALL *zapiFunctionUpdateCallback)(zapiFunctionDescriptor function,
                                                    const char *value /* or NULL */);

/* Brings the library up. mode must be 0. Returns 0, or ZAPI_INVALID_ARGUMENT,
 * ZAPI_CONFIG_ERROR (the simulated bus description is malformed; also printed on stderr).
 * A second successful call is harmless. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiInitAPI(int32_t mode, char *errmsg);

/* Registers a hub; only "usb" exists. The devices on the bus become known at once (lookups
 * work); their arrival callbacks are delivered by the next zapiUpdateDeviceList.
 * Returns 0, ZAPI_NOT_INITIALIZED, ZAPI_INVALID_ARGUMENT (NULL), ZAPI_UNSUPPORTED_HUB. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterHub(const char *url, char *errmsg);

/* Install a callback; NULL stops that kind of call. Always return 0. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterLogFunction(zapiLogCallback callback);
ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterDeviceArrivalCallback(zapiDeviceCallback callback);
ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterDeviceRemovalCallback(zapiDeviceCallback callback);
ZAPI_EXPORT int32_t ZAPI_CALL zapiRegisterDeviceChangeCallback(zapiDeviceCallback callback);
ZAPI_EXPORT int32_t ZAPI_CALL
zapiRegisterFunctionUpdateCallback(zapiFunctionUpdateCallback callback);

/* Applies pending plugs, unplugs and changes, calling the arrival, removal and change
 * callbacks under the device callback lock. A removed device's descriptor still answers
 * zapiGetDeviceInfo inside its removal callback and is unknown afterwards.
 * Returns 0 or ZAPI_NOT_INITIALIZED. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiUpdateDeviceList(char *errmsg);

/* Delivers pending value notifications under the function callback lock.
 * Returns 0 or ZAPI_NOT_INITIALIZED. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiHandleEvents(char *errmsg);

/* Delivers value notifications, then waits ms milliseconds (advancing the manual clock when
 * it is on). Returns 0, ZAPI_NOT_INITIALIZED or ZAPI_INVALID_ARGUMENT (ms < 0). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiSleep(int32_t ms, char *errmsg);

/* Monotonic milliseconds; needs no initialisation. */
ZAPI_EXPORT uint64_t ZAPI_CALL zapiGetTickCount(void);

/* Recursive locks held by the library while it calls the callbacks. Return 0, or
 * ZAPI_NOT_INITIALIZED, or ZAPI_INVALID_ARGUMENT for an unlock of a lock not held. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiLockDeviceCallBack(char *errmsg);
ZAPI_EXPORT int32_t ZAPI_CALL zapiUnlockDeviceCallBack(char *errmsg);
ZAPI_EXPORT int32_t ZAPI_CALL zapiLockFunctionCallBack(char *errmsg);
ZAPI_EXPORT int32_t ZAPI_CALL zapiUnlockFunctionCallBack(char *errmsg);

/* Fills the 119-byte record `info` (layout above). Returns 0, ZAPI_NOT_INITIALIZED,
 * ZAPI_INVALID_ARGUMENT (NULL info), ZAPI_DEVICE_NOT_FOUND. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiGetDeviceInfo(zapiDeviceDescriptor device, void *info,
                                                char *errmsg);

/* Finds a function of class `cls` ("Module", "ColorLed", ...) by
 * "SERIAL.functionId", by "LOGICALNAME.functionId", by the bare serial or logical name of
 * a device (its module, for class "Module"), or by the function's own logical name.
 * Returns the descriptor (> 0), or ZAPI_NOT_INITIALIZED, ZAPI_INVALID_ARGUMENT,
 * ZAPI_FUNCTION_NOT_FOUND (also for a function of another class). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiGetFunction(const char *cls, const char *name, char *errmsg);

/* Lists the functions of a class, in a stable order (order of the devices' arrival, then
 * function order within the device). Writes into `buffer` (size `size` bytes) the
 * descriptors that follow `previous` (0: from the first), as many whole ones as fit, and
 * sets *needed to the bytes all following descriptors need (0: none left).
 * Returns 0, or ZAPI_NOT_INITIALIZED, ZAPI_INVALID_ARGUMENT (NULL cls or needed, size < 0,
 * NULL buffer with size > 0), ZAPI_FUNCTION_NOT_FOUND (`previous` unknown or of another
 * class). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiGetFunctionsByClass(const char *cls,
                                                      zapiFunctionDescriptor previous,
                                                      zapiFunctionDescriptor *buffer, int32_t size,
                                                      int32_t *needed, char *errmsg);

/* Describes a function. Every output may be NULL. serial (21 bytes): device serial;
 * funcId (21): function id, e.g. "colorLed1"; funcName (21): the function's logical name,
 * may be empty; value (17): its advertised value. Returns 0, ZAPI_NOT_INITIALIZED,
 * ZAPI_FUNCTION_NOT_FOUND (unknown descriptor, or its device is unplugged). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiGetFunctionInfo(zapiFunctionDescriptor function,
                                                  zapiDeviceDescriptor *device, char *serial,
                                                  char *funcId, char *funcName, char *value,
                                                  char *errmsg);

/* Where requests for a device go. rootDevice (21 bytes, required): the serial of the
 * device on which requests are opened (the device itself, or the hub it sits behind).
 * path (size bytes, may be NULL when size is 0): "/" for a device on the bus,
 * "/bySerial/SERIAL/" behind a hub. *needed gets the path's size including its zero byte.
 * Returns 0, ZAPI_NOT_INITIALIZED, ZAPI_INVALID_ARGUMENT, ZAPI_DEVICE_NOT_FOUND,
 * ZAPI_BUFFER_TOO_SMALL (0 < size < *needed; nothing written to path). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiGetDevicePath(zapiDeviceDescriptor device, char *rootDevice,
                                                char *path, int32_t size, int32_t *needed,
                                                char *errmsg);

/* Opens a request on a root device (a serial from zapiGetDevicePath) and fills *handle.
 * Returns 0, ZAPI_NOT_INITIALIZED, ZAPI_INVALID_ARGUMENT, ZAPI_DEVICE_NOT_FOUND. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestOpen(zapiRequestHandle *handle, const char *rootDevice,
                                              char *errmsg);

/* Sends request bytes ("GET /path HTTP/1.1\r\n\r\n"); the device answers once the empty
 * line has arrived. Returns 0, ZAPI_INVALID_ARGUMENT, ZAPI_INVALID_HANDLE, ZAPI_IO_ERROR. */
ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestWrite(zapiRequestHandle *handle, const char *data,
                                               int32_t length, char *errmsg);

/* Copies up to `max` (at most 512 are ever given) answer bytes that have arrived into
 * buffer, without waiting. Returns the count (0: none yet), or ZAPI_INVALID_ARGUMENT,
 * ZAPI_INVALID_HANDLE, ZAPI_IO_ERROR (device failed or vanished), ZAPI_TIMEOUT (no answer
 * within 5000 ms of the request). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestReadNonBlock(zapiRequestHandle *handle, char *buffer,
                                                      int32_t max, char *errmsg);

/* 1 when the whole answer has arrived and been read, 0 otherwise (also while a fault
 * is pending: the next read reports it), or ZAPI_INVALID_HANDLE (also for NULL). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestEOF(zapiRequestHandle *handle, char *errmsg);

/* Closes a request; the handle is invalid afterwards. Returns 0 or ZAPI_INVALID_HANDLE
 * (also for NULL). */
ZAPI_EXPORT int32_t ZAPI_CALL zapiRequestClose(zapiRequestHandle *handle);

#ifdef __cplusplus
}
#endif

#endif
