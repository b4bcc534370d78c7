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
//   deep link {"id":N,"deepLink":"<url>"}  a deep link opened while the harness runs, handled as
//            the program handles one (a browser sign-in completion goes to the account); the
//            reply is {"id":N,"ok":null} ("id" optional, echoed as null), or an "err" for a URL
//            not of the application's schemes. A line with both "deepLink" and "cmd" is a request.
// Start arguments are the program's: `pellumbrax-harness import <path>` imports a document, and
// `pellumbrax-harness <deep link>` (exactly one argument, of the application's schemes) is the
// deep link of the launch. Every address a command opens comes out as the event
// {"event":"harness-open-url","payload":"<url>"}.
// A line that is not a request object gets {"id":null,"err":"..."} (id echoed when readable).
// The id comes back exactly as written (a 30-digit number digit for digit); one longer than
// 1024 bytes is refused. Every request gets one whole reply line.
// The reading thread is the main thread: main-thread commands are answered before the next line
// is read; task commands run beside it. At the end of input the harness waits for every pending
// reply, then exits 0. Start-up failures go to standard error with exit status 101.
#pragma once

#include <istream>
#include <ostream>

namespace pellumbrax::app::harness {

int serve(int argc, char** argv, std::istream& in, std::ostream& out);

}  // namespace pellumbrax::app::harness
