#pragma once
// The program's pictures, drawn at run time.

#include <QIcon>
#include <QPixmap>

namespace artwork {
QIcon appIcon();
QPixmap aboutPicture();            // 205 x 133
QPixmap microphone(int size);      // volume group, left
QPixmap speaker(int size);         // volume group, right
QPixmap callLog(int size);         // the call-log button
QPixmap idleAnswer(int w, int h);  // stands where Oui / Non appear
QPixmap receivedCall();            // 16 x 16: yellow handset, green arrow pointing at it
QPixmap placedCall();              // 16 x 16: yellow handset, red arrow pointing away
// The address book's state images, 16 x 16: 0 green tick (connected), 1 red cross
// (not connected), 2 cyan question mark (no such NTI), 3 yellow handset (in a call).
QPixmap stateImage(int index);
}  // namespace artwork
