// Resource identifiers of the scanner dialog.
#pragma once

#define IDD_SCANNER 101
#define IDD_SAVEWAIT 102

#define IDC_FOLDER1 1001
#define IDC_BROWSE1 1002
#define IDC_FOLDER2 1003
#define IDC_BROWSE2 1004
#define IDC_FOLDER3 1005
#define IDC_BROWSE3 1006
#define IDC_LOG 1007
#define IDC_OUTFILE 1008
#define IDC_BROWSEOUT 1009
#define IDC_DELETECACHE 1010
#define IDC_COMPRESS 1011
#define IDC_SCAN 1012
#define IDC_CLEAR1 1013
#define IDC_CLEAR2 1014
#define IDC_CLEAR3 1015

// The box shown while the close waits for the data folder.
#define IDC_SAVEWAIT_TEXT 1016
#define IDC_CLOSE_UNSAVED 1017
