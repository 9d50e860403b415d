// The libplist functions that parse the XML form of a property list and write both forms, loaded
// on first use (dlopen), so that a process that never reads an XML property list or writes one
// does not load libplist at start-up (binary input is read without it).
//
// Callers: the property-list reader and writer. Thread-safety: callable from any thread; the
// library is loaded once.
#pragma once

#include <plist/plist.h>

#include <string>

namespace orl::libplist {

struct Functions {
    // Reading the XML form.
    decltype(&plist_from_xml) fromXML = nullptr;
    decltype(&plist_free) free = nullptr;
    decltype(&plist_get_node_type) nodeType = nullptr;
    decltype(&plist_get_bool_val) boolValue = nullptr;
    decltype(&plist_get_uint_val) uintValue = nullptr;
    decltype(&plist_get_real_val) realValue = nullptr;
    decltype(&plist_get_string_ptr) stringPointer = nullptr;
    decltype(&plist_get_data_ptr) dataPointer = nullptr;
    decltype(&plist_get_date_val) dateValue = nullptr;
    decltype(&plist_array_get_size) arraySize = nullptr;
    decltype(&plist_array_new_iter) arrayNewIterator = nullptr;
    decltype(&plist_array_next_item) arrayNextItem = nullptr;
    decltype(&plist_dict_get_size) dictSize = nullptr;
    decltype(&plist_dict_new_iter) dictNewIterator = nullptr;
    decltype(&plist_dict_next_item) dictNextItem = nullptr;
    // Building a tree and writing it.
    decltype(&plist_new_dict) newDict = nullptr;
    decltype(&plist_new_array) newArray = nullptr;
    decltype(&plist_new_string) newString = nullptr;
    decltype(&plist_new_uint) newUint = nullptr;
    decltype(&plist_new_real) newReal = nullptr;
    decltype(&plist_new_bool) newBool = nullptr;
    decltype(&plist_new_data) newData = nullptr;
    decltype(&plist_new_date) newDate = nullptr;
    decltype(&plist_dict_set_item) dictSetItem = nullptr;
    decltype(&plist_array_append_item) arrayAppendItem = nullptr;
    decltype(&plist_to_bin) toBinary = nullptr;
    decltype(&plist_to_bin_free) toBinaryFree = nullptr;
    decltype(&plist_to_xml) toXML = nullptr;
    decltype(&plist_to_xml_free) toXMLFree = nullptr;
};

// The functions; null when libplist cannot be loaded (loadError() says why).
const Functions *functions();
// Why libplist could not be loaded; empty when it was (or has not been tried).
const std::string &loadError();

} // namespace orl::libplist
