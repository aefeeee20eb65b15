// The embedded dialog layouts every Deckhand window is loaded from.
//
// GUI thread only.
#pragma once

// Registers the image and resource handlers and the embedded layout
// "XRC_resource/client_wdr.xrc" with the memory file system, and loads it.
// Safe to call again. False when the layout does not load.
bool LoadClientResources();
