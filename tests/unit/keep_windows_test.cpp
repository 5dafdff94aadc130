// A delete that replaces EMP.DAT gives the new file what the user set on the
// old one: its attributes and its security descriptor.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "records_fixture.hpp"
#include "samples.hpp"

namespace {

using namespace records_fixture;
using testing_support::typed::ann;
using testing_support::typed::bob;

// The DACL of the file at path, as SDDL text.
std::string daclof(const wchar_t* path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return "(unreadable)";
    char* text = nullptr;
    std::string s = "(none)";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1,
                                                               DACL_SECURITY_INFORMATION, &text, nullptr)) {
        s = text;
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return s;
}

// The file at EMP.DAT now, by its identity.
files::fileid idnow() {
    files::handle h = files::none;
    files::fileid id;
    EXPECT_EQ(files::native.openold(records::dataname, h), 0);
    EXPECT_EQ(files::native.identity(h, id), 0);
    files::native.close(h);
    return id;
}

class Kept : public Records {
protected:
    // A delete of Ann that replaces the file: another file is at the name
    // afterwards, not the old one rewritten in place.
    void erased() {
        files::fileid before = idnow();
        auto f = open();
        std::size_t count = 0;
        bool done = false;
        records::error e = records::erase(*f, "Ann", count, done);
        EXPECT_FALSE(e) << e.text();
        EXPECT_TRUE(done);
        EXPECT_FALSE(f->close());
        EXPECT_EQ(hex(slurp(records::dataname)), hex(bytes(bob)));
        EXPECT_FALSE(idnow() == before) << "rewritten in place";
    }
};

TEST_F(Kept, HiddenSystemAndNotIndexedStayAfterADelete) {
    spit(records::dataname, bytes(ann) + bytes(bob));
    constexpr DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    ASSERT_TRUE(::SetFileAttributesW(L"EMP.DAT", wanted));
    // Those the file system keeps (Wine keeps no not-content-indexed bit).
    DWORD set = ::GetFileAttributesW(L"EMP.DAT") & wanted;
    ASSERT_TRUE(set & FILE_ATTRIBUTE_HIDDEN);
    erased();
    DWORD now = ::GetFileAttributesW(L"EMP.DAT");
    EXPECT_EQ(now & set, set) << std::hex << now;
    EXPECT_TRUE(now & FILE_ATTRIBUTE_ARCHIVE) << std::hex << now;
}

TEST_F(Kept, AnExplicitAclStaysAfterADelete) {
    spit(records::dataname, bytes(ann) + bytes(bob));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:P(A;;FA;;;WD)(A;;FR;;;BU)", SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    DWORD r = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(L"EMP.DAT"), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
    ASSERT_EQ(r, static_cast<DWORD>(ERROR_SUCCESS));
    std::string before = daclof(L"EMP.DAT");
    if (before.find("D:P") == std::string::npos)
        GTEST_SKIP() << "this file system keeps no explicit ACL (Wine makes one from the mode): " << before;
    erased();
    EXPECT_EQ(daclof(L"EMP.DAT"), before);
}

}  // namespace
