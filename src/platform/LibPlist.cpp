/*
 * Fills one table with the libplist functions for reading, building and writing property lists, on
 * the first call of functions() or loadError(). Both share a single lazily loaded object, so they
 * report the same outcome, and a failed load is remembered rather than tried again.
 */
#include "platform/LibPlist.h"

#include "platform/LoadLibrary.h"

namespace orl::libplist {

namespace {

// The local static is set up once even when several threads arrive together, and the object is
// never deleted, so pointers into its table remain valid until the process ends.
platform::LazyLibrary<Functions> &library() {
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        // Each exported name is a plain string, and a slot of any function pointer type is
        // accepted, so the compiler cannot notice a name paired with the wrong field: check both
        // when adding a line. One missing name fails the whole load and clears every slot, which
        // makes reading unavailable even if only a writing function is absent.
        return platform::loadLibrary("libplist-2.0.so.3", {
                                                              {"plist_from_xml", &f.fromXML},
                                                              {"plist_free", &f.free},
                                                              {"plist_get_node_type", &f.nodeType},
                                                              {"plist_get_bool_val", &f.boolValue},
                                                              {"plist_get_uint_val", &f.uintValue},
                                                              {"plist_get_real_val", &f.realValue},
                                                              {"plist_get_string_ptr", &f.stringPointer},
                                                              {"plist_get_data_ptr", &f.dataPointer},
                                                              {"plist_get_date_val", &f.dateValue},
                                                              {"plist_array_get_size", &f.arraySize},
                                                              {"plist_array_new_iter", &f.arrayNewIterator},
                                                              {"plist_array_next_item", &f.arrayNextItem},
                                                              {"plist_dict_get_size", &f.dictSize},
                                                              {"plist_dict_new_iter", &f.dictNewIterator},
                                                              {"plist_dict_next_item", &f.dictNextItem},
                                                              {"plist_new_dict", &f.newDict},
                                                              {"plist_new_array", &f.newArray},
                                                              {"plist_new_string", &f.newString},
                                                              {"plist_new_uint", &f.newUint},
                                                              {"plist_new_real", &f.newReal},
                                                              {"plist_new_bool", &f.newBool},
                                                              {"plist_new_data", &f.newData},
                                                              {"plist_new_date", &f.newDate},
                                                              {"plist_dict_set_item", &f.dictSetItem},
                                                              {"plist_array_append_item", &f.arrayAppendItem},
                                                              {"plist_to_bin", &f.toBinary},
                                                              {"plist_to_bin_free", &f.toBinaryFree},
                                                              {"plist_to_xml", &f.toXML},
                                                              {"plist_to_xml_free", &f.toXMLFree},
                                                          });
    });
    return *library;
}

} // namespace

// The first call may block while the library is opened and its symbols are resolved; callers must
// check for null before using a field.
const Functions *functions() {
    return library().functions();
}

// This runs the load when it has not happened yet, so an empty result means the functions are
// available.
const std::string &loadError() {
    return library().error();
}

} // namespace orl::libplist
