// pellumbrax-harness: the command table served headless over standard input and output, for
// tests. It starts like the program (same environment, same arguments; the data directory, its
// profile identifier and the set-up step), but opens no window.
//
// Protocol, one JSON document per line (UTF-8, compact, "\n"-terminated) in each direction:
//   request  {"id":N,"cmd":"name","args":{...},"window":"main"}
//            "args" defaults to {}, "window" to "main"; "bytes":"<base64>" sends a raw-bytes
//            payload instead of "args". Every channel key a command may declare (onProgress,
//            onPreview, onEvent, onActivity, onTool, onReady, onApproval) is attached for it.
//   reply    {"id":N,"ok":<result JSON>}   or   {"id":N,"bytes":"<base64>"}   or
//            {"id":N,"err":"text"}           one per request, in the order answers are ready
//   channel  {"id":N,"channel":"<key>","message":<JSON>}   before that call's reply, in send order
//   event    {"event":"name","payload":<JSON>}
// A line that is not a request object gets {"id":null,"err":"..."} (id echoed when readable).
// The reading thread is the main thread: main-thread commands are answered before the next line
// is read; task commands run beside it. At the end of input the harness waits for every pending
// reply, then exits 0. Start-up failures go to standard error with exit status 101.
#pragma once

#include <istream>
#include <ostream>

namespace pellumbrax::app::harness {

int serve(int argc, char** argv, std::istream& in, std::ostream& out);

}  // namespace pellumbrax::app::harness
