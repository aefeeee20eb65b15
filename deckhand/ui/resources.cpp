/*
 * Loads the dialog layouts once from bytes linked into the program, serving them as a memory file
 * system file and loading that path as XML resources.
 */
#include "resources.h"

#include <cstddef>

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/xrc/xmlres.h>

extern const unsigned char client_wdr_xrc[];
extern const size_t client_wdr_xrc_size;

namespace {

const char kResourceFile[] = "XRC_resource/client_wdr.xrc";

}  // namespace

bool LoadClientResources()
{
    static bool loaded = false;
    if (loaded)
        return true;
    wxInitAllImageHandlers();
    wxXmlResource::Get()->InitAllHandlers();
    if (!wxFileSystem::HasHandlerForPath("memory:" + wxString(kResourceFile)))
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
    wxMemoryFSHandler::AddFile(kResourceFile, client_wdr_xrc, client_wdr_xrc_size);
    // A failed load leaves loaded false, so the next call tries again.
    loaded = wxXmlResource::Get()->Load(wxString("memory:") + kResourceFile);
    return loaded;
}
