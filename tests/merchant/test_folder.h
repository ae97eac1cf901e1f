#pragma once
// A private scratch folder for one test, removed afterwards.

#include "temp_folder.h"

namespace merchant_test {

class TestFolder : public test_folder::TempFolder {
public:
    TestFolder() : test_folder::TempFolder("movrix-merchant") {}
};

}  // namespace merchant_test
