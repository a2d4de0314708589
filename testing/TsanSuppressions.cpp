// The ThreadSanitizer suppressions of every test program and test peer,
// looked up by name at run time (each program exports the symbol).
//
// Threads of a library loaded at run time keep their thread_local blocks in
// memory that the dynamic loader frees at thread exit and reuses for the next
// thread; ThreadSanitizer does not see that hand-over and reports the reuse as
// a race between two threads that never share the memory. Only that frame is
// suppressed.
//
// boost's regular expressions take their matcher's state blocks from a cache
// in the uninstrumented libboost_regex.so, handed from thread to thread
// through atomics ThreadSanitizer does not see; a process in which both the
// bus router and a bus engine match expressions (the service's controller)
// then shows a block reused by another thread as a race inside
// boost::re_detail. The matchers themselves share nothing. The engine runs in
// the regular expression library, loaded from its checked copy
// (/proc/self/fd/N), whose frames a report cannot name once the copy's
// descriptor is closed: its one caller is named instead, which itself reads
// only the compiled expression, immutable once built.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:_dl_deallocate_tls\n"
           "race:boost::re_detail\n"
           "race:Brevant::WideRegex::matches\n";
}
