// The end of a caller's connection without losing what was sent: a socket closed while
// the caller's bytes wait unread in it is reset, and the kernel throws away everything
// still queued for the caller. So what the caller sent is read away, the sending half
// closed, and the last close waits until the caller has it all.
#pragma once

namespace host {

// Reads and drops what the peer has sent, as much as is there now.
void ReadAway(int fd);

// Whether the socket's sending half is closed (a hang-up's FIN is on its way or done);
// false for a connection still up both ways, or for a socket that is not TCP.
bool SendingHalfClosed(int fd);

// Until the peer has acknowledged everything queued on the socket; with readAway, what
// it sends meanwhile is read away. Gives up when nothing moves for a few seconds, after
// a minute in all, or as soon as cutShort() says so. True when all was taken.
bool AwaitSent(int fd, bool readAway, bool (*cutShort)());

// The usual end of a caller's connection: read away, half-close, AwaitSent, read away,
// close. cutShort (a BBS signal) skips the waiting: the socket is then shut down and
// closed at once.
void FinishConnection(int fd, bool (*cutShort)());

}  // namespace host
