// The one strict JSON reader and writer of the system, whole: value reading (read.hpp), typed
// records declared once for reader and writer (record.hpp) and writing (write.hpp).
#pragma once

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"
