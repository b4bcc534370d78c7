// The one strict JSON reader and writer of the system, whole: value reading (read.hpp), typed
// records declared once for reader and writer (record.hpp), writing (write.hpp)
// and the text dump writes, recognised and laid out again (dump_text.hpp).
#pragma once

#include "platform/json/dump_text.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"
