// What the cloud service wrote, as a log line at the warning level and above
// (the lines a shipped application writes) shows it: by its shape, never by
// what it says.
//
// Such a line quotes nothing the service wrote. A message (JSON) is shown by
// its structure: its member names as they are when they are names the
// protocol itself uses (the messages' and the header's members, the members
// the SDK reads of the events and writes in its commands: one table, in
// shipped_text.cc), any other name by its length ("<name, 5 bytes>": a
// contact's name, a place's, a user's or a device's, a word the user said,
// an e-mail address, a phone number, "Bearer abc" the service keys a map by;
// the lines at the debug levels show them), every value by its kind and
// size (a text as "<12 bytes>", a number as "<number, 10 chars>", a list as
// "<array, 2 items>", true and false as "<boolean>", null as null), a
// credential's or a personal value's member as "<hidden>". Only the
// protocol's own words in the message's top "header" are shown as they are:
// "name" and "namespace" when they are names of the protocol (the events'
// and the services' names), "status" when it is an integer (the code),
// "task_id" and "message_id" when they are identifiers (32 hexadecimal
// digits, or a UUID with its hyphens). No value is read for what it says, so
// a value of any spelling stays out of the line; the texts themselves (what
// the application gets) are not changed.
//
// Thread-safety: free of shared state.
#ifndef ORV_CORE_SHIPPED_TEXT_H_
#define ORV_CORE_SHIPPED_TEXT_H_

#include <string>

namespace orv {

// A text that should be one of the service's messages: by its shape; any
// other text by its length only ("<16 bytes, not JSON>"). A long message is
// shown as far as a line's room goes, then "...(<size> bytes)".
std::string ShippedMessage(const std::string& text);

// A failure text (what a failed event, a failed connection or a closed
// session reports: made by the SDK, or the service's message): a message by
// its shape; the SDK's own failure text as it is (credential forms hidden),
// the service's bytes it quotes after " resp=" (the message that could not
// be read) and " line=" (the upgrade answer's status line) by their shape.
std::string ShippedFailureText(const std::string& text);

// The upgrade answer's status line: its protocol version and status code,
// the rest by its length ("HTTP/1.1 403 <9 bytes>"); a line of another form
// by its length only.
std::string ShippedStatusLine(const std::string& line);

// An identifier the service hands back (a task id): as it is when it has an
// identifier's form (as under "header" above), else by its length.
std::string ShippedId(const std::string& id);

}  // namespace orv

#endif  // ORV_CORE_SHIPPED_TEXT_H_
