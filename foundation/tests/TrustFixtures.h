#pragma once
// Fixture files for the code-trust tests, made with the build's own signing
// tool and test PKI: signed, re-signed by other certificates, stripped and
// tampered copies, signed signer lists. Every helper reports failure through
// the return value so a test can ASSERT on it.
#include <string>
#include <vector>

namespace TrustFixtures {

std::string pkiDir();
std::string binDir();
// A fresh private folder under the test root.
std::string makeFolder(const std::string& prefix);
bool copyFile(const std::string& from, const std::string& to);
bool writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// Runs tessaril-sign with `args`; its exit code (-1 when it could not run).
int signTool(const std::vector<std::string>& args);
// Signs `file` in place with the PKI's `<signer>.pem/.key` and its chain;
// `tsa` names the PKI's counter-signer ("" for none) and `time` the claimed
// signing time ("" for now).
// `stamp`: "counter-signature" or "rfc3161", the kind of time stamp the tsa adds.
bool sign(const std::string& file, const std::string& signer, const std::string& tsa = "tsa",
          const std::string& time = "", const std::string& stamp = "counter-signature");
bool strip(const std::string& file);
// Flips one byte of the signed content.
bool tamper(const std::string& file);

// The text of the PKI's refused serial number.
std::string refusedSerial();

std::wstring wide(const std::string& text);

} // namespace TrustFixtures
