#include "client_cert.h"

#include "debuglog.h"
#include "libstudio.h"
#include "sockets3.h"
#include "sys.h"
#include "textfile.h"

namespace {

constexpr const char* kCertFileName = "client.pem";
constexpr const char* kCertName = "Deckhand";

// The text held a private key; a volatile write keeps the clearing from
// being dropped as a dead store.
void Wipe(std::string& text)
{
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

std::string Absolute(const std::string& path)
{
    std::string resolved;
    return SysResolvePath(path.c_str(), &resolved) ? resolved : path;
}

// Makes the key and certificate and writes them as path. true when path
// exists afterwards: made now (*created) or by someone else meanwhile.
bool MakeCertificateFile(const std::string& folder, const std::string& path, bool* created, std::string* why)
{
    *created = false;
    if (!folder.empty()) {
        std::string bare = folder.substr(0, folder.size() - 1);
        if (!SysFileStat(bare.c_str(), nullptr))
            SysMakeFolder(bare.c_str());
    }
    std::string pem;
    if (!SSL_MakeSelfSignedPem(kCertName, kClientCertificateDays, &pem, why)) {
        *why = path + " could not be made: " + *why;
        return false;
    }
    bool existed = false;
    std::string error;
    // The one place that writes the file: a change of the atomic writer is
    // made here.
    bool ok = CreateTextFileAtomically(path, pem, &error, &existed);
    Wipe(pem);
    if (ok) {
        *created = true;
        return true;
    }
    if (existed)
        return true;  // another Deckhand starting at the same time made it
    *why = path + " could not be made: " + error;
    return false;
}

}  // namespace

ClientCertificate SetUpClientCertificate(const std::string& dataFolder)
{
    ClientCertificate out;
    std::string problems;
    auto note = [&](const std::string& why) {
        if (!why.empty())
            problems += (problems.empty() ? "" : "; ") + why;
    };
    bool workingTried = SysFileStat(kCertFileName, nullptr);
    if (!Studio_GetCertificate(nullptr, nullptr)) {
        // Source 1 was absent (no problem to tell) or failed (its reason).
        if (workingTried)
            note(Studio_NoCertificateReason());
        const std::string path = dataFolder + kCertFileName;
        // The data folder may be the working folder: that file was tried.
        bool sameAsWorking = workingTried && Absolute(path) == Absolute(kCertFileName);
        if (!sameAsWorking) {
            bool present = SysFileStat(path.c_str(), nullptr);
            std::string why;
            if (!present)
                present = MakeCertificateFile(dataFolder, path, &out.created, &why);
            note(why);
            if (present && !Studio_LoadCertificate(path.c_str())) {
                note(Studio_NoCertificateReason());
                out.created = false;
            }
        }
    }
    out.loaded = Studio_GetCertificate(&out.path, &out.fingerprint);
    if (out.loaded) {
        out.path = Absolute(out.path);
        DebugLog("Client certificate: %s (SHA-256 %s)%s\n", out.path.c_str(), out.fingerprint.c_str(),
                 out.created ? " (new)" : "");
        return out;
    }
    if (problems.empty())
        problems = "no client certificate could be found or made";
    out.problem = problems;
    Studio_SetNoCertificateReason(problems.c_str());
    DebugLog("SSL is not available: %s\n", problems.c_str());
    return out;
}
