// The audio driver interface: what the host calls on a sound-card driver and
// what a driver calls back. Plain C so that drivers are shared objects built
// apart from the program (drivers/virtual, drivers/jack).
//
// A driver library exports one factory, MIRLOT_ASIO_FACTORY, that makes a
// driver object for one registry entry. The object starts with a pointer to
// its operation table. The host calls the operations from one thread at a
// time, except get_sample_position, which it calls from inside buffer_switch.
//
// Driver rules the host relies on:
//  - callbacks come only between a successful start and the return of stop;
//    stop returns after the last buffer switch has returned, and nothing is
//    called back after stop or exit;
//  - buffer_switch(index) hands over half `index` of every buffer: the inputs
//    of that half hold fresh samples, the outputs of that half are played
//    after the call returns;
//  - asio_message and sample_rate_did_change may come from any driver thread.
#ifndef MIRLOT_ASIO_HOST_DRIVER_H
#define MIRLOT_ASIO_HOST_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  ASE_OK = 0,
  ASE_SUCCESS = 0x3f4847a0,     /* answer of future() for a supported selector */
  ASE_NotPresent = -1000,       /* no driver, or the hardware is absent */
  ASE_HWMalfunction = -999,
  ASE_InvalidParameter = -998,
  ASE_InvalidMode = -997,
  ASE_SPNotAdvancing = -996,
  ASE_NoClock = -995,
  ASE_NoMemory = -994
};

/* Sample types of a channel's buffers. */
enum {
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,
  ASIOSTFloat64MSB = 4,
  ASIOSTInt32MSB16 = 8,
  ASIOSTInt32MSB18 = 9,
  ASIOSTInt32MSB20 = 10,
  ASIOSTInt32MSB24 = 11,
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
  ASIOSTInt32LSB16 = 24,
  ASIOSTInt32LSB18 = 25,
  ASIOSTInt32LSB20 = 26,
  ASIOSTInt32LSB24 = 27
};

/* Selectors of future(). */
enum {
  kAsioCanTimeInfo = 10,
  kAsioCanReportOverload = 0x24042012
};

/* Selectors of the asio_message callback. */
enum {
  kAsioSelectorSupported = 1,
  kAsioEngineVersion = 2,
  kAsioResetRequest = 3,
  kAsioBufferSizeChange = 4,
  kAsioResyncRequest = 5,
  kAsioLatenciesChanged = 6,
  kAsioSupportsTimeInfo = 7,
  kAsioSupportsTimeCode = 8,
  kAsioOverload = 15
};

/* Flags of AsioTime.flags. */
enum {
  kSystemTimeValid = 1,
  kSamplePositionValid = 2
};

typedef struct AsioTime {
  double speed;
  int64_t systemTime;     /* nanoseconds */
  int64_t samplePosition; /* frames since start */
  double sampleRate;
  uint32_t flags;
} AsioTime;

typedef struct AsioBufferInfo {
  int32_t isInput;    /* 1 for an input channel */
  int32_t channelNum; /* channel index among the inputs or the outputs */
  void* buffers[2];   /* the two halves, filled by create_buffers */
} AsioBufferInfo;

typedef struct AsioChannelInfo {
  int32_t channel;  /* set by the caller */
  int32_t isInput;  /* set by the caller */
  int32_t isActive;
  int32_t channelGroup;
  int32_t type;     /* sample type */
  char name[32];    /* NUL-terminated; empty when the channel has no name */
} AsioChannelInfo;

typedef struct AsioCallbacks {
  void (*bufferSwitch)(int32_t index, int32_t directProcess);
  void (*sampleRateDidChange)(double rate);
  int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
  AsioTime* (*bufferSwitchTimeInfo)(AsioTime* time, int32_t index, int32_t directProcess);
} AsioCallbacks;

typedef struct AsioDriver AsioDriver;

/* Every operation returns a result code unless noted. */
typedef struct AsioDriverOps {
  void (*destroy)(AsioDriver* d); /* after exit, or instead of it when init failed */
  int32_t (*init)(AsioDriver* d, void* sysRef);
  int32_t (*exit)(AsioDriver* d);
  int32_t (*start)(AsioDriver* d);
  int32_t (*stop)(AsioDriver* d);
  int32_t (*get_channels)(AsioDriver* d, int32_t* inputs, int32_t* outputs);
  int32_t (*get_latencies)(AsioDriver* d, int32_t* input, int32_t* output);
  int32_t (*get_buffer_size)(AsioDriver* d, int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity);
  int32_t (*can_sample_rate)(AsioDriver* d, double rate);
  int32_t (*get_sample_rate)(AsioDriver* d, double* rate);
  int32_t (*set_sample_rate)(AsioDriver* d, double rate);
  int32_t (*get_channel_info)(AsioDriver* d, AsioChannelInfo* info);
  int32_t (*create_buffers)(AsioDriver* d, AsioBufferInfo* infos, int32_t count, int32_t frames,
                            const AsioCallbacks* callbacks);
  int32_t (*dispose_buffers)(AsioDriver* d);
  int32_t (*control_panel)(AsioDriver* d);
  int32_t (*future)(AsioDriver* d, int32_t selector, void* opt);
  int32_t (*output_ready)(AsioDriver* d);
  /* Frames since start and the system time of that frame in nanoseconds. */
  int32_t (*get_sample_position)(AsioDriver* d, int64_t* samplePosition, int64_t* systemTime);
} AsioDriverOps;

struct AsioDriver {
  const AsioDriverOps* ops;
};

/* The factory a driver library exports: makes a driver for the registry entry
   HKLM\software\asio\<key> (read its settings there), or null. */
typedef AsioDriver* (*AsioDriverFactory)(const char* key);
#define MIRLOT_ASIO_FACTORY "mirlot_asio_create_driver"

#ifdef __cplusplus
}
#endif

#endif
