#include "port/port.h"

// Until the serial port layer exists there is nothing to close.
int16_t VESTRAL_CALL CloseCOM(int32_t /*port*/) { return 1; }
