// The module-verification audit: the registry switch, the CSV lines byte for
// byte, which file a record goes to, the shared folder's rules against names
// other users plant and the administrator's private folder beside it, whole
// lines under concurrent writers, escalation, and the per-thread COM check.
#include "callguard/ModuleVerificationRecord.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "foundation/FileVersionInfo.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Com.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Vek::internal::isCOMStillInitializedSTA;
using Vek::internal::ModuleVerificationLog;
using Vek::internal::ModuleVerificationMode;
using Vek::internal::ModuleVerificationRecord;

// Tests the module-verification audit: ModuleVerificationLog reads its mode from the registry
// switch and appends each ModuleVerificationRecord as one CSV line, into a normal or severe file
// chosen by severity. Each test gets a log of its own in a per-test folder that SetUp clears.
// Tests whose names end in ProcessTest need root: they drop to uid 65534 to plant names in, or
// write to, the shared sticky folder. They check that nothing is written through the planted names
// and that the administrator's lines move to a private folder. Death tests run report() in a child
// process, because the process log reads the switch only once.
constexpr const wchar_t* kSwitchKey = L"Software\\Ostrel\\Tesrin\\ModuleVerification";
constexpr const wchar_t* kSwitchValue = L"ModuleVerificationMode";

// A missing file yields an empty string, which the expectations below use to mean no file.
std::string readRecordFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat, so a symbolic link counts as existing even when its target is missing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string ostrelFolder() {
    return Testing::rootFolder() + "/var/lib/Ostrel";
}

// The audit folder's parent, which the audit never creates.
void makeOstrelFolder() {
    // Parents first; mkdir errors such as an existing folder are ignored.
    for (const char* level : {"/var", "/var/lib", "/var/lib/Ostrel"}) {
        ::mkdir((Testing::rootFolder() + level).c_str(), 0755);
    }
}

using Testing::runAsNobody;

// Creates the key if needed and sets the DWORD that readMode reads.
void setSwitch(DWORD mode) {
    Halvard::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSwitchKey), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(kSwitchValue, mode), ERROR_SUCCESS);
}

class ModuleVerificationRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process's own log reads the switch on its first report.
        setSwitch(1);
        makeOstrelFolder();
        m_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_folder = ostrelFolder() + "/" + m_name;
        // Clears any folder left by an earlier run, so each test starts without its audit folder.
        std::filesystem::remove_all(m_folder);
    }

    // A log of its own for this test, in <ProgramData>\Ostrel\<test name>.
    ModuleVerificationLog makeLog(ModuleVerificationMode mode) {
        // The Windows-style path ends up as m_folder under the root folder, which normalFile and
        // severeFile below depend on.
        return ModuleVerificationLog(mode, L"C:\\ProgramData\\Ostrel\\" + Platform::fromUtf8(m_name));
    }
    std::string normalFile() const { return m_folder + "/ModuleVerificationNormalLog.csv"; }
    std::string severeFile() const { return m_folder + "/ModuleVerificationSevereLog.csv"; }

    std::string m_name;
    std::string m_folder;
};

TEST_F(ModuleVerificationRecordTest, ModeFollowsTheRegistryValue) {
    enum class Value { NoKey, NoValue, Dword, Text };
    struct Case {
        const char* name;
        Value value;
        DWORD number;
        ModuleVerificationMode expected;
    };
    // Only DWORD 1 and 2 turn the audit on. Zero, an unknown number such as 3, a missing key or
    // value, and a text value all give Off.
    const Case cases[] = {
        {"no key", Value::NoKey, 0, ModuleVerificationMode::Off},
        {"no value", Value::NoValue, 0, ModuleVerificationMode::Off},
        {"zero", Value::Dword, 0, ModuleVerificationMode::Off},
        {"one", Value::Dword, 1, ModuleVerificationMode::On},
        {"two", Value::Dword, 2, ModuleVerificationMode::Escalate},
        {"three", Value::Dword, 3, ModuleVerificationMode::Off},
        {"a text value", Value::Text, 0, ModuleVerificationMode::Off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Halvard::CRegKey parent;
        ASSERT_EQ(parent.Create(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin"), ERROR_SUCCESS);
        // Removes the whole key so that nothing from the previous case is left over.
        parent.RecurseDeleteKey(L"ModuleVerification");
        if (c.value != Value::NoKey) {
            Halvard::CRegKey key;
            ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSwitchKey), ERROR_SUCCESS);
            if (c.value == Value::Dword) {
                ASSERT_EQ(key.SetDWORDValue(kSwitchValue, c.number), ERROR_SUCCESS);
            } else if (c.value == Value::Text) {
                ASSERT_EQ(key.SetStringValue(kSwitchValue, L"1"), ERROR_SUCCESS);
            }
        }
        // readMode reads the registry each time it is called, unlike the process log, which keeps
        // its first reading.
        EXPECT_EQ(ModuleVerificationLog::readMode(), c.expected);
    }
    // Leaves the switch On for the tests that follow.
    setSwitch(1);
}

TEST_F(ModuleVerificationRecordTest, AuditOffCreatesNoFolderOrFile) {
    ModuleVerificationLog log = makeLog(ModuleVerificationMode::Off);
    ModuleVerificationRecord record;
    record.eventText = L"Long start";
    for (int severity : {0, 1}) {
        // With the mode Off, write reports false for both severities.
        EXPECT_FALSE(log.write(record, severity));
    }
    // An Off log does not even create its folder.
    EXPECT_FALSE(exists(m_folder));
}

TEST_F(ModuleVerificationRecordTest, LinesAreWrittenByteForByte) {
    struct Case {
        const char* name;
        ModuleVerificationRecord record;
        const char* line;
    };
    auto make = [](auto fill) {
        ModuleVerificationRecord record;
        fill(record);
        return record;
    };
    const Case cases[] = {
        {"long start with a comma version", make([](ModuleVerificationRecord& r) {
             r.eventText = L"Long start";
             r.moduleName = L"ModA";
             r.firstNumber = 1500;
             r.version = L"1,2,3,4";
         }),
         "Long start,ModA,,,,1500,,,,1.2.3.4\n"},
        {"status in unsigned decimal", make([](ModuleVerificationRecord& r) {
             r.eventText = L"Initialize failed";
             r.moduleName = L"ModB";
             r.status = 0x8000000F;
         }),
         "Initialize failed,ModB,2147483663,,,,,,,\n"},
        {"negative first number", make([](ModuleVerificationRecord& r) {
             r.eventText = L"Prolonged callback";
             r.moduleName = L"ModC";
             r.messageName = L"Vek.Some.Message";
             r.firstNumber = -250;
         }),
         "Prolonged callback,ModC,,Vek.Some.Message,,-250,,,,\n"},
        {"every column in its place", make([](ModuleVerificationRecord& r) {
             r.eventText = L"Long total execution of callbacks from message";
             r.moduleName = L"M";
             r.status = 7;
             r.messageName = L"A.B";
             r.messageId = L"00AB";
             r.firstNumber = 6000;
             r.secondNumber = 3;
             r.thirdNumber = 18446744073709551615ull;
             r.fourthNumber = 1;
             r.version = L"9.8";
         }),
         "Long total execution of callbacks from message,M,7,A.B,00AB,6000,3,18446744073709551615,1,9.8\n"},
        {"commas kept outside the version", make([](ModuleVerificationRecord& r) { r.eventText = L"a,b"; }),
         "a,b,,,,,,,,,\n"},
        {"line breaks cannot start a record", make([](ModuleVerificationRecord& r) {
             r.eventText = L"first\r\nForged,line";
             r.messageName = L"x\ny";
         }),
         "first  Forged,line,,,x y,,,,,,\n"},
        {"non-ASCII text as UTF-8", make([](ModuleVerificationRecord& r) { r.moduleName = L"Mod\u00fcl"; }),
         ",Mod\xC3\xBCl,,,,,,,,\n"},
        {"an empty record", ModuleVerificationRecord(), ",,,,,,,,,\n"},
    };
    ModuleVerificationLog log = makeLog(ModuleVerificationMode::On);
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleVerificationRecord record = c.record;
        // csvLine alone must give the same bytes that write appends.
        EXPECT_EQ(record.csvLine(), c.line);
        EXPECT_TRUE(log.write(record, ModuleVerificationRecord::Normal));
        expected += c.line;
    }
    // All records land in one file, in the order written.
    EXPECT_EQ(readRecordFile(normalFile()), expected);
    // Normal records never create the severe file.
    EXPECT_FALSE(exists(severeFile()));
}

// A writer killed in the middle of a line leaves it torn; the next record
// starts a line of its own instead of joining it.
TEST_F(ModuleVerificationRecordTest, ARecordNeverJoinsATornLine) {
    ModuleVerificationLog log = makeLog(ModuleVerificationMode::On);
    ModuleVerificationRecord record;
    record.eventText = L"Long stop";
    ASSERT_TRUE(log.write(record, ModuleVerificationRecord::Normal));
    {
        std::ofstream torn(normalFile(), std::ios::binary | std::ios::app);
        // Appends half a line with no newline, as a writer killed mid-line would leave it.
        torn << "Long start,Mo";
    }
    EXPECT_TRUE(log.write(record, ModuleVerificationRecord::Normal));
    // The new record is preceded by CRLF, which ends the torn line, so the record starts a line of
    // its own. The earlier whole line keeps its plain LF.
    EXPECT_EQ(readRecordFile(normalFile()), "Long stop,,,,,,,,,\nLong start,Mo\r\nLong stop,,,,,,,,,\n");
}

TEST_F(ModuleVerificationRecordTest, SeverityPicksTheFile) {
    struct Case {
        const char* name;
        int severity;
        bool normal;
        bool severe;
    };
    // Severity 0 goes to the normal file and 1 to the severe file. Any other value writes nothing,
    // and write returns false.
    const Case cases[] = {
        {"normal", 0, true, false},
        {"severe", 1, false, true},
        {"two", 2, false, false},
        {"negative", -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(normalFile().c_str());
        ::unlink(severeFile().c_str());
        ModuleVerificationLog log = makeLog(ModuleVerificationMode::On);
        ModuleVerificationRecord record;
        record.eventText = L"Long stop";
        EXPECT_EQ(log.write(record, c.severity), c.normal || c.severe);
        EXPECT_EQ(readRecordFile(normalFile()), c.normal ? "Long stop,,,,,,,,,\n" : "");
        EXPECT_EQ(readRecordFile(severeFile()), c.severe ? "Long stop,,,,,,,,,\n" : "");
    }
}

TEST_F(ModuleVerificationRecordTest, FolderIsMadeOneLevelOnlyAsASharedFolder) {
    ModuleVerificationRecord record;
    record.eventText = L"Long start";
    ModuleVerificationLog deep(ModuleVerificationMode::On, L"C:\\ProgramData\\Ostrel\\NoParent\\VekLogs");
    // A write whose folder's parent is missing fails instead of making a chain of folders.
    EXPECT_FALSE(deep.write(record, 0));
    EXPECT_FALSE(exists(ostrelFolder() + "/NoParent"));

    ModuleVerificationLog log = makeLog(ModuleVerificationMode::On);
    EXPECT_TRUE(log.write(record, 0));
    struct stat st;
    ASSERT_EQ(::lstat(m_folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder it does make is world-writable and sticky (01777), so every user can add files
    // but cannot remove other users' files.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::lstat(normalFile().c_str(), &st), 0);
    // The log file itself is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A user other than the folder's owner has no place but its own files in the
// shared folder: a line that a name planted there refuses is lost, and said
// so, never written through or anywhere else.
TEST_F(ModuleVerificationRecordTest, PlantedNamesAreNotWrittenThroughProcessTest) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    enum class Plant { Symlink, HardLink, Fifo, Folder };
    struct Case {
        const char* name;
        Plant plant;
    };
    const Case cases[] = {
        {"symbolic link to a file", Plant::Symlink},
        {"second link to a file", Plant::HardLink},
        {"FIFO", Plant::Fifo},
        {"folder", Plant::Folder},
    };
    // mkdir's mode is masked by the umask, so chmod sets 01777 afterwards.
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 01777), 0);
    // The name a uid-65534 writer uses in the shared folder, carrying its uid.
    const std::string userFile = m_folder + "/ModuleVerificationNormalLog.65534.csv";
    const std::string target = ostrelFolder() + "/" + m_name + "-target";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            // Rewritten for each case, so a case that wrote through a link would show up.
            out << "precious\n";
        }
        ::rmdir(userFile.c_str());
        ::unlink(userFile.c_str());
        switch (c.plant) {
        case Plant::Symlink:
            ASSERT_EQ(::symlink(target.c_str(), userFile.c_str()), 0);
            break;
        case Plant::HardLink:
            ASSERT_EQ(::link(target.c_str(), userFile.c_str()), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(::mkfifo(userFile.c_str(), 0666), 0);
            break;
        case Plant::Folder:
            ASSERT_EQ(::mkdir(userFile.c_str(), 0755), 0);
            break;
        }
        ModuleVerificationLog log = makeLog(ModuleVerificationMode::On);
        // The child's codes are 0 when the write was refused and the notice was logged, 1 when the
        // write went through, and 2 when it was refused without the notice.
        EXPECT_EQ(
            runAsNobody([&] {
                Testing::LogCapture capture;
                ModuleVerificationRecord record;
                record.eventText = L"Long start";
                if (log.write(record, 0)) {
                    return 1;
                }
                return capture.contains(L"Audit line not written: ModuleVerificationNormalLog.65534.csv") ? 0
                                                                                                          : 2;
            }),
            0);
        EXPECT_EQ(readRecordFile(target), "precious\n");
        // A non-admin writer does not fall back to a private folder of its own (.u65534) either.
        EXPECT_FALSE(exists(m_folder + ".u65534"));
    }
    ::rmdir(userFile.c_str());
    ::unlink(userFile.c_str());
}

// Another user plants what it can where the administrator's records go: at
// the names of both files, in folders of its own they may lead to, and (when
// the audit folder was left to it) at the names that carry the
// administrator's uid. The administrator's records are still written, to
// files of its own in its private folder beside the audit folder, and stay
// there after the planted names are gone; nothing planted is written
// through.
TEST_F(ModuleVerificationRecordTest, AnotherUserCannotKeepTheAdministratorsRecordsOutProcessTest) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    enum class Kind { Folder, FolderWithFile, Link, File, Fifo, HardLink };
    struct Planted {
        const char* at; // {F} the audit folder, {T} a folder of the other user's
        Kind kind;
        // A link's target: {V} a file of the administrator's, {T} as above.
        const char* target = "";
    };
    struct Case {
        const char* name;
        bool folderTheirs; // the audit folder was left to the other user
        std::vector<Planted> planted;
    };
    // In the first four cases the root-owned audit folder holds the other user's plants at both
    // file names. In the last case the folder is theirs, so the names carrying uid 0 are planted
    // as well.
    const Case cases[] = {
        {"folders at both names",
         false,
         {{"{F}/ModuleVerificationNormalLog.csv", Kind::FolderWithFile},
          {"{F}/ModuleVerificationSevereLog.csv", Kind::Folder}}},
        {"links to a file of the administrator's and into a folder of theirs",
         false,
         {{"{F}/ModuleVerificationNormalLog.csv", Kind::Link, "{V}"},
          {"{F}/ModuleVerificationSevereLog.csv", Kind::Link, "{T}/records.csv"}}},
        {"a link to a folder of theirs and a FIFO",
         false,
         {{"{F}/ModuleVerificationNormalLog.csv", Kind::Link, "{T}"},
          {"{F}/ModuleVerificationSevereLog.csv", Kind::Fifo}}},
        {"a file of theirs and a second link to the administrator's",
         false,
         {{"{F}/ModuleVerificationNormalLog.csv", Kind::File},
          {"{F}/ModuleVerificationSevereLog.csv", Kind::HardLink, "{V}"}}},
        {"the names with the administrator's uid in a folder of theirs",
         true,
         {{"{F}/ModuleVerificationNormalLog.0.csv", Kind::Fifo},
          {"{F}/ModuleVerificationSevereLog.0.csv", Kind::File},
          {"{F}/ModuleVerificationNormalLog.csv", Kind::File},
          {"{F}/ModuleVerificationSevereLog.csv", Kind::Link, "{V}"}}},
    };
    const std::string ostrel = ostrelFolder();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, because the last case hands the folder to the other user.
        const std::string name = m_name + "_" + std::to_string(index++);
        const std::string folder = ostrel + "/" + name;
        // The private folder for uid 0: the audit folder's name plus .u0, beside it in the Ostrel
        // folder.
        const std::string privateFolder = folder + ".u0";
        const std::string victim = ostrel + "/" + name + ".victim";
        const std::string theirs = ostrel + "/" + name + ".theirs";
        // Removes leftovers from an earlier run of this case.
        for (const std::string& old : {folder, privateFolder, victim, theirs}) {
            std::filesystem::remove_all(old);
        }
        {
            std::ofstream out(victim, std::ios::binary);
            out << "precious";
        }
        // Anyone may write it, so the kernel lets the other user link to it.
        ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
        // A sticky folder owned by uid 65534, where the links may lead.
        ASSERT_EQ(::mkdir(theirs.c_str(), 01777), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // mkdir's mode is masked by the umask, so chmod sets 01777 afterwards.
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        if (c.folderTheirs) {
            // Its parent closed to others, no user can make the folder; one
            // made while it was open stays theirs.
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        // Replaces every {F}, {T} and {V} with the case's paths. find restarts from the beginning
        // each time, since a replaced placeholder leaves no other placeholder behind.
        auto expand = [&](std::string text) {
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"{F}", folder}, {"{T}", theirs}, {"{V}", victim}}) {
                for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
                    text.replace(at, key.size(), value);
                }
            }
            return text;
        };
        // Plants each name as the other user and returns the number of the first step that failed,
        // or 0 when all succeed.
        ASSERT_EQ(runAsNobody([&] {
                      int step = 0;
                      for (const Planted& p : c.planted) {
                          ++step;
                          const std::string at = expand(p.at);
                          bool made = false;
                          switch (p.kind) {
                          case Kind::Folder:
                              made = ::mkdir(at.c_str(), 01777) == 0;
                              break;
                          case Kind::FolderWithFile: {
                              made = ::mkdir(at.c_str(), 0755) == 0;
                              const int fd =
                                  ::open((at + "/keep").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                              // The file counts as made only if the folder was made, the file was
                              // created new, and all six bytes were written.
                              made = made && fd >= 0 && ::write(fd, "theirs", 6) == 6;
                              ::close(fd);
                              break;
                          }
                          case Kind::Link:
                              made = ::symlink(expand(p.target).c_str(), at.c_str()) == 0;
                              break;
                          case Kind::HardLink:
                              made = ::link(expand(p.target).c_str(), at.c_str()) == 0;
                              break;
                          case Kind::File: {
                              const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                              made = fd >= 0 && ::write(fd, "theirs", 6) == 6;
                              ::close(fd);
                              break;
                          }
                          case Kind::Fifo:
                              made = ::mkfifo(at.c_str(), 0666) == 0;
                              break;
                          }
                          if (!made) {
                              return step;
                          }
                      }
                      // The private folder's name is out of their reach.
                      if (::mkdir(privateFolder.c_str(), 01777) == 0 || errno != EACCES ||
                          ::symlink(theirs.c_str(), privateFolder.c_str()) == 0 || errno != EACCES) {
                          return 50;
                      }
                      return 0;
                  }),
                  0);

        Testing::LogCapture capture;
        ModuleVerificationLog log(ModuleVerificationMode::On,
                                  L"C:\\ProgramData\\Ostrel\\" + Platform::fromUtf8(name));
        auto writeBoth = [&](const wchar_t* normalText, const wchar_t* severeText) {
            ModuleVerificationRecord normal;
            normal.eventText = normalText;
            // Both writes still succeed although every name the log would normally use is taken.
            EXPECT_TRUE(log.write(normal, ModuleVerificationRecord::Normal));
            ModuleVerificationRecord severe;
            severe.eventText = severeText;
            EXPECT_TRUE(log.write(severe, ModuleVerificationRecord::Severe));
        };
        writeBoth(L"Long start", L"Initialize failed");
        // The planted names gone, the records of each file stay together.
        ASSERT_EQ(runAsNobody([&] {
                      for (const Planted& p : c.planted) {
                          std::error_code ignored;
                          std::filesystem::remove_all(expand(p.at), ignored);
                      }
                      return 0;
                  }),
                  0);
        // These second lines must still join the first ones in the private files, as the contents
        // checked below show.
        writeBoth(L"Long stop", L"Long total execution of callbacks from message");

        // Notices name the folder by its Windows-style path.
        const std::wstring shown = L"C:\\ProgramData\\Ostrel\\" + Platform::fromUtf8(name);
        std::vector<std::wstring> notices;
        for (const Testing::LogLine& line : capture.lines()) {
            if (line.text.find(L"audit") != std::wstring::npos ||
                line.text.find(L"Audit") != std::wstring::npos) {
                // Every line about the audit is a warning.
                EXPECT_EQ(line.level, static_cast<DWORD>(ETWLogging::Warning));
                notices.push_back(line.text);
            }
        }
        // Four writes give only two notices: each file's move to the private folder is announced
        // once.
        EXPECT_EQ(notices, (std::vector<std::wstring>{
                               L"A name in the audit folder " + shown +
                                   L" is held by another user. Writing ModuleVerificationNormalLog.csv to " +
                                   shown + L".u0 instead.",
                               L"A name in the audit folder " + shown +
                                   L" is held by another user. Writing ModuleVerificationSevereLog.csv to " +
                                   shown + L".u0 instead.",
                           }));

        // The records are in files of the administrator's own, in a folder
        // only the administrator may write.
        struct stat st;
        ASSERT_EQ(::lstat(privateFolder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // The private folder is root-owned, with no group or other write bits and no setuid,
        // setgid or sticky bit.
        EXPECT_EQ(st.st_mode & 07022, 0u);
        const std::string normalFile = privateFolder + "/ModuleVerificationNormalLog.csv";
        const std::string severeFile = privateFolder + "/ModuleVerificationSevereLog.csv";
        for (const std::string& file : {normalFile, severeFile}) {
            SCOPED_TRACE(file);
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            // A link count of 1 means no other name shares these files, for example a hard link
            // planted earlier.
            EXPECT_EQ(st.st_nlink, 1u);
        }
        EXPECT_EQ(readRecordFile(normalFile), "Long start,,,,,,,,,\nLong stop,,,,,,,,,\n");
        EXPECT_EQ(readRecordFile(severeFile),
                  "Initialize failed,,,,,,,,,\nLong total execution of callbacks from message,,,,,,,,,\n");

        // Nothing was written through what the other user made, nor beside
        // it: all that is left there is theirs, or the second link to the
        // administrator's file that the sticky folder keeps them from
        // removing.
        struct stat kept;
        // The victim's inode identifies the hard link planted to it, which the loop below skips.
        ASSERT_EQ(::lstat(victim.c_str(), &kept), 0);
        EXPECT_EQ(readRecordFile(victim), "precious");
        for (const std::string& top : {folder, theirs}) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
                SCOPED_TRACE(entry.path().string());
                ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                // Apart from that link, every entry still belongs to uid 65534, and each regular
                // file still holds only its "theirs" content.
                if (st.st_ino != kept.st_ino) {
                    EXPECT_EQ(st.st_uid, 65534u);
                    if (S_ISREG(st.st_mode)) {
                        EXPECT_EQ(readRecordFile(entry.path().string()), "theirs");
                    }
                }
            }
        }
        std::set<std::string> made;
        // The log made nothing in the private folder but its two files.
        for (const auto& entry : std::filesystem::directory_iterator(privateFolder)) {
            made.insert(entry.path().filename().string());
        }
        EXPECT_EQ(made, (std::set<std::string>{"ModuleVerificationNormalLog.csv",
                                               "ModuleVerificationSevereLog.csv"}));
    }
}

TEST_F(ModuleVerificationRecordTest, ConcurrentWritersGiveWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 100;
    ModuleVerificationLog log = makeLog(ModuleVerificationMode::On);
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    ModuleVerificationRecord record;
                    record.eventText = L"Prolonged callback";
                    record.moduleName = L"Writer" + std::to_wstring(t);
                    record.firstNumber = i + 1;
                    // Eight threads each write 100 lines to the same normal file, with nothing to
                    // serialize them in the test.
                    log.write(record, 0);
                }
            });
        }
    }
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.insert("Prolonged callback,Writer" + std::to_string(t) + ",,,," + std::to_string(i + 1) +
                            ",,,,");
        }
    }
    std::istringstream lines(readRecordFile(normalFile()));
    std::multiset<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        seen.insert(line);
    }
    // 800 lines seen and a match with the 800 distinct expected lines together mean every line
    // arrived once and whole.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
}

TEST_F(ModuleVerificationRecordTest, ReportFillsTheVersionOfTheLoadedModule) {
    const std::string path = Testing::binFolder() + "/GuardProbe.dll";
    void* probe = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << ::dlerror();
    Halvard::FileVersionInfo info;
    ASSERT_TRUE(info.Load(Platform::fromUtf8(path)));
    std::wstring version = info.GetString(L"FileVersion");
    ASSERT_FALSE(version.empty());

    struct Case {
        const char* name;
        const wchar_t* dllName;
        const wchar_t* moduleName;
        bool versioned;
    };
    // A loaded DLL gets its file version in the last column. A DLL that is not loaded gets an
    // empty version. A record with no dllName gets one filled in from moduleName by report, here
    // Korvane.dll.
    const Case cases[] = {
        {"loaded DLL", L"GuardProbe.dll", L"Probe", true},
        {"DLL not loaded", L"Absent.dll", L"Probe", false},
        {"known module that is not loaded", nullptr, L"Korvane", false},
    };
    // report writes through the process log, whose folder is VekLogs and whose switch SetUp left
    // On.
    const std::string normal = ostrelFolder() + "/VekLogs/ModuleVerificationNormalLog.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleVerificationRecord record;
        record.eventText = L"Long start";
        record.moduleName = c.moduleName;
        if (c.dllName != nullptr) {
            record.dllName = c.dllName;
        }
        record.firstNumber = 1500;
        const std::string before = readRecordFile(normal);
        record.report(ModuleVerificationRecord::Normal);
        // Only the bytes this report added are compared.
        const std::string added = readRecordFile(normal).substr(before.size());
        EXPECT_EQ(added, "Long start," + Platform::toUtf8(c.moduleName) + ",,,,1500,,,," +
                             (c.versioned ? Platform::toUtf8(version) : std::string()) + "\n");
        // report fills dllName in the caller's record, and leaves a given name as it was.
        EXPECT_EQ(record.dllName, c.dllName != nullptr ? c.dllName : L"Korvane.dll");
    }
    ::dlclose(probe);
}

TEST_F(ModuleVerificationRecordTest, ComCheckFiresOncePerThreadOutsideTheImplicitApartment) {
    enum class Apartment { None, Sta, Mta };
    struct Case {
        const char* name;
        Apartment apartment;
        const wchar_t* line; // null: never fires
    };
    // A thread with no COM of its own, in a process where another thread holds the multithreaded
    // apartment, never fires. A single-threaded apartment fires, and so does an explicitly joined
    // multithreaded one, each logging its apartment type and qualifier.
    const Case cases[] = {
        {"no COM", Apartment::None, nullptr},
        {"single-threaded apartment", Apartment::Sta, L"COM is not MTA. Apt Type: 0  Apt Qual: 0"},
        {"multithreaded apartment joined", Apartment::Mta, L"COM is not MTA. Apt Type: 1  Apt Qual: 0"},
    };
    // Another thread holds a multithreaded apartment for the whole test, so a
    // thread without COM lives in a process that has one.
    Testing::Counter mtaReady;
    Testing::Counter mtaDone;
    // The holder thread stays in the multithreaded apartment until mtaDone is added at the end of
    // the test.
    std::jthread mtaHolder([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        mtaReady.add();
        mtaDone.waitFor(1);
        CoUninitialize();
    });
    ASSERT_TRUE(mtaReady.waitFor(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        std::vector<bool> fired;
        // Two threads, two checks each: once per thread, on every thread.
        for (int thread = 0; thread < 2; ++thread) {
            // Each thread is joined before the next one starts, so the pushes into fired never run
            // at the same time.
            std::jthread([&] {
                if (c.apartment != Apartment::None) {
                    CoInitializeEx(nullptr, c.apartment == Apartment::Sta ? COINIT_APARTMENTTHREADED
                                                                          : COINIT_MULTITHREADED);
                }
                fired.push_back(isCOMStillInitializedSTA());
                fired.push_back(isCOMStillInitializedSTA());
                if (c.apartment != Apartment::None) {
                    CoUninitialize();
                }
            }).join();
        }
        const bool fires = c.line != nullptr;
        // On each thread, the first check fires if the case fires at all, and the second never
        // does: the check fires once per thread.
        EXPECT_EQ(fired, (std::vector<bool>{fires, false, fires, false}));
        std::vector<std::wstring> texts;
        for (const Testing::LogLine& line : capture.lines()) {
            // The COM lines are logged at Normal level.
            EXPECT_EQ(line.level, static_cast<DWORD>(ETWLogging::Normal));
            texts.push_back(line.text);
        }
        const std::vector<std::wstring> expected =
            fires ? std::vector<std::wstring>(2, c.line) : std::vector<std::wstring>();
        EXPECT_EQ(texts, expected);
    }
    // Lets the holder leave its apartment. Its jthread joins when the test returns.
    mtaDone.add();
}

// Another user's process writes files of its own beside the owner's, under
// names carrying its uid, and never into the owner's file.
TEST_F(ModuleVerificationRecordTest, AnotherUsersLinesGoToItsOwnFilesProcessTest) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    ModuleVerificationLog log = makeLog(ModuleVerificationMode::On);
    ModuleVerificationRecord record;
    record.eventText = L"owner";
    // The owner's line is written first, creating the folder and the owner's file.
    ASSERT_TRUE(log.write(record, 0));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because after giving up root the process could no
        // longer change its group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        ModuleVerificationRecord other;
        other.eventText = L"other user";
        ::_exit(log.write(other, 0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(child, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The other user's line never enters the owner's file.
    EXPECT_EQ(readRecordFile(normalFile()), "owner,,,,,,,,,\n");
    const std::string own = m_folder + "/ModuleVerificationNormalLog.65534.csv";
    EXPECT_EQ(readRecordFile(own), "other user,,,,,,,,,\n");
    struct stat st;
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    // The other user's file is named with its uid and owned by it.
    EXPECT_EQ(st.st_uid, 65534u);
}

// The switch is read once per process, so a process of its own runs with the
// switch absent: however many records it reports, nothing appears on disk.
TEST(ModuleVerificationRecordDeathTest, AuditSwitchedOffLeavesNoTrace) {
    auto body = [] {
        makeOstrelFolder();
        Halvard::CRegKey parent;
        if (parent.Create(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin") != ERROR_SUCCESS) {
            std::exit(2);
        }
        // Removes the switch before this child process's first report, so the process log reads
        // Off.
        parent.RecurseDeleteKey(L"ModuleVerification");
        const std::string folder = ostrelFolder() + "/VekLogs";
        const bool existed = exists(folder);
        const std::string normal = readRecordFile(folder + "/ModuleVerificationNormalLog.csv");
        const std::string severe = readRecordFile(folder + "/ModuleVerificationSevereLog.csv");
        for (int i = 0; i < 50; ++i) {
            ModuleVerificationRecord record;
            record.eventText = L"Long start";
            // Alternates severity 0 and 1 across 50 reports.
            record.report(i % 2);
        }
        // Passes only if the folder's existence and both files' contents are exactly as they were
        // before the reports.
        const bool unchanged = exists(folder) == existed &&
                               readRecordFile(folder + "/ModuleVerificationNormalLog.csv") == normal &&
                               readRecordFile(folder + "/ModuleVerificationSevereLog.csv") == severe;
        std::exit(unchanged ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
    // Sets the switch back to 1 for the tests that follow.
    setSwitch(1);
}

// With escalation on, a severe record ends the process through its crash
// handling once the line is written.
TEST(ModuleVerificationRecordDeathTest, SevereRecordEndsTheProcessWhenEscalating) {
    makeOstrelFolder();
    const std::string severe = ostrelFolder() + "/VekLogs/ModuleVerificationSevereLog.csv";
    // Read in the parent before the child runs, so the line the child adds can be picked out
    // afterwards.
    const std::string before = readRecordFile(severe);
    auto body = [] {
        // Set in the child before its first report, so this process escalates.
        setSwitch(2);
        ModuleVerificationRecord normal;
        normal.eventText = L"Long start";
        // A normal record does not end the process, even when escalating.
        normal.report(ModuleVerificationRecord::Normal);
        ModuleVerificationRecord record;
        record.eventText = L"escalated";
        record.report(ModuleVerificationRecord::Severe);
        std::exit(0);
    };
    // The severe report must kill the child with SIGABRT before it reaches exit.
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGABRT), "");
    setSwitch(1);
    // The severe line was written before the process ended, and it is the only one the severe file
    // gained.
    EXPECT_EQ(readRecordFile(severe).substr(before.size()), "escalated,,,,,,,,,\n");
}

} // namespace
