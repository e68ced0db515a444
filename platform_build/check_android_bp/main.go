// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Runs our Android.bp through the platform build system's own module code and checks what it makes.
//
// The code is Debian's snapshot of Soong and Blueprint (golang-android-soong-dev, October 2020,
// between Android 11 and 12), driven through its own cc test harness (cc/testing.go): the real
// module factories, the arch, image (vendor/system), link and STL mutators and the build-action
// generation, against mock platform modules (mocks.go) declared the way the platform tree declares
// them. It cannot prove what later trees changed: newer properties, newer flag checks, the
// prebuilt clang's own behaviour, or the real libc/liblog symbol lists.
//
// Usage:
//
//	check_android_bp check TREE           every assertion, then the table of broken copies
//	check_android_bp commands TREE OUT    writes OUT/build.ninja and OUT/targets.txt for the
//	                                      platform-shaped artifact (see build_artifact.py)
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"regexp"
	"strings"
)

const (
	libraryModule = "com.zanthe.eeprom.kolvar_s5k4h7_otp"
	testModule    = "kolvar_s5k4h7_otp_device_test"
	libraryFile   = libraryModule + ".so"
	liblogHeaders = "system/logging/liblog/include"
	gtestHeaders  = "external/googletest/googletest/include"
	gmockHeaders  = "external/googletest/googlemock/include"
	// The variants of a vendor library on an arm64 device with a 32-bit secondary arch: 32-bit
	// ARM and arm64; the VNDK version is the platform's, 32 here.
	libraryVariant   = "android_vendor.32_arm_armv7-a-neon_shared"
	testVariant      = "android_vendor.32_arm_armv7-a-neon"
	libraryVariant64 = "android_vendor.32_arm64_armv8-a_shared"
	testVariant64    = "android_vendor.32_arm64_armv8-a"
	defaultsModule   = "kolvar_s5k4h7_otp_defaults"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "check_android_bp: "+format+"\n", args...)
	os.Exit(2)
}

func check(tree string) int {
	text, err := ioutil.ReadFile(filepath.Join(tree, "Android.bp"))
	if err != nil {
		fail("%v", err)
	}
	bp := string(text)
	fs := treeFiles(tree)
	scratch, err := ioutil.TempDir("", "check_android_bp")
	if err != nil {
		fail("%v", err)
	}
	defer os.RemoveAll(scratch)

	failures, passed := assertions(run(filepath.Join(scratch, "ours"), bp, fs, product32And64), bp, tree)
	f64, p64 := productAssertions(run(filepath.Join(scratch, "64-only"), bp, fs, product64Only))
	failures, passed = append(failures, f64...), append(passed, p64...)
	for _, p := range passed {
		fmt.Println("ok   " + p)
	}
	for _, f := range failures {
		fmt.Println("FAIL " + f)
	}
	bad := len(failures)
	for i, b := range brokenCopies {
		broken, err := b.edited(bp)
		if err != nil {
			// Our own table's fault, never a refusal of the user's file.
			fmt.Printf("FAIL the check's own broken copy (%s) cannot be made: %v\n", b.name, err)
			bad++
			continue
		}
		r := run(filepath.Join(scratch, fmt.Sprint("broken", i)), broken, fs, product32And64)
		got, _ := assertions(r, broken, tree)
		matched := ""
		re := regexp.MustCompile(b.wantErr)
		for _, g := range got {
			if re.MatchString(g) {
				matched = g
				break
			}
		}
		if matched != "" {
			fmt.Printf("ok   a broken copy is refused (%s): %s\n", b.name, firstLine(matched))
		} else {
			fmt.Printf("FAIL a broken copy is not refused as expected (%s): want /%s/, got %q\n",
				b.name, b.wantErr, got)
			bad++
		}
	}
	if bad > 0 {
		fmt.Printf("%d failed\n", bad)
		return 1
	}
	fmt.Println("all checks passed")
	return 0
}

func firstLine(s string) string {
	if i := strings.IndexByte(s, '\n'); i >= 0 {
		return s[:i]
	}
	return s
}

func main() {
	switch {
	case len(os.Args) == 3 && os.Args[1] == "check":
		os.Exit(check(os.Args[2]))
	case len(os.Args) == 4 && os.Args[1] == "commands":
		os.Exit(commands(os.Args[2], os.Args[3]))
	default:
		fmt.Fprintln(os.Stderr, "usage: check_android_bp check TREE | commands TREE OUT")
		os.Exit(2)
	}
}
