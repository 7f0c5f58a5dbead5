*> One session's whole road, called by name from a GnuCOBOL program as an
*> application program would: a new session id, the session created from
*> two blocks the host allocated, its blocks handed back in new global
*> memory, changed there and stored back, kept fresh, its link data read
*> back, and the session cancelled. Each request shows its return code, what
*> it changed and the trace lines it sent (the link data carries the trace
*> marker, so tracing starts with the first getkazstd).
*>
*> The program checks every answer itself; it ends with return code 0 only
*> when all of them held. Run it in a directory with a KAZWRK.INI, with
*> KESTRILO_DEBUG_OUTPUT naming the file the trace lines go to.
IDENTIFICATION DIVISION.
PROGRAM-ID. road.

ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT TRACE-FILE ASSIGN TO TRACE-PATH
        ORGANIZATION IS LINE SEQUENTIAL
        FILE STATUS IS TRACE-STATUS.

DATA DIVISION.
FILE SECTION.
FD  TRACE-FILE.
01  TRACE-RECORD.
    05  FILLER               PIC X(43).
    05  TRACE-TEXT           PIC X(200).
    05  FILLER               PIC X.
    05  TRACE-DETAIL         PIC X(200).

WORKING-STORAGE SECTION.
01  KESTRILO-PARAMETERS.
    05  KP-FUNCTION-CODE     PIC X(30).
    05  KP-SESSION-ID        PIC X(36).
    05  KP-RETURN-CODE       USAGE BINARY-LONG.
    05  KP-DATA-AREA.
        *> The link data: the fields the library reads or writes, and
        *> one text of the host's own that it only carries.
        10  LD-HEAD              PIC X(10).
        10  LD-MESSAGE           PIC X(1000).
        10  FILLER               PIC X(3590).
        10  LD-ALT-OWNER         PIC X(20).
        10  FILLER               PIC X(768).
        10  LD-OWNER-DIGIT       PIC X.
        10  LD-OWNER-TYPE        PIC X.
        10  FILLER               PIC X(2058).
        10  LD-T-SESSION         PIC X.
        10  FILLER               PIC X(38).
        10  LD-ERROR             USAGE BINARY-LONG.
        10  FILLER               PIC X(6).
        10  LD-BLOCKS-SAVED      PIC X.
        10  LD-KAZSTD-ADDRESS    USAGE BINARY-LONG UNSIGNED.
        10  FILLER               PIC X(4).
        10  LD-KAZSTD-LENGTH     USAGE BINARY-LONG UNSIGNED.
        10  FILLER               PIC X(132).
        10  LD-TRACE-MARKER      PIC X(6).
        10  FILLER               PIC X(8).
        10  LD-KAZST2-ADDRESS    USAGE BINARY-LONG UNSIGNED.
        10  FILLER               PIC X(39).
        10  LD-B-INDICATOR       PIC X.
        10  LD-CLASS             PIC X.
        10  LD-OWNER             PIC X(20).
        10  FILLER               PIC X(6).
        10  LD-SESSION-LIMIT     PIC 9(9).
        10  LD-IDLE-MINUTES      PIC 9(6).
        10  LD-CLASS-OVERRIDE    PIC X(3).
        10  FILLER               PIC X(48).
        10  LD-G-INDICATOR       PIC X.
        10  LD-REJECT-NEW        PIC X.
        10  FILLER               PIC X(5).
        10  LD-HOST-TEXT         PIC X(40).
        10  FILLER               PIC X(12460).
        10  DA-TAIL              PIC X(4700).
    05  KP-FIRST-ADDRESS     USAGE BINARY-LONG UNSIGNED.
    05  KP-FIRST-HANDLE      USAGE BINARY-LONG UNSIGNED.
    05  KP-SECOND-ADDRESS    USAGE BINARY-LONG UNSIGNED.
    05  KP-SECOND-HANDLE     USAGE BINARY-LONG UNSIGNED.
    05  KP-ERROR-NUMBER      USAGE BINARY-LONG.
    05  KP-STATUS-TEXT       PIC X(20).

*> Global memory through the library's allocation helper.
01  BLOCK-SIZE               USAGE BINARY-LONG UNSIGNED VALUE 25000.
01  ALLOC-RESULT             USAGE BINARY-LONG.
01  OWN-KAZSTD-HANDLE        USAGE BINARY-LONG UNSIGNED.
01  OWN-KAZSTD-ADDRESS       USAGE BINARY-LONG UNSIGNED.
01  OWN-KAZST2-HANDLE        USAGE BINARY-LONG UNSIGNED.
01  OWN-KAZST2-ADDRESS       USAGE BINARY-LONG UNSIGNED.
*> The handles getkazstd handed out, to be released at the end.
01  HANDED-OUT.
    05  HANDED-OUT-HANDLE    USAGE BINARY-LONG UNSIGNED OCCURS 4.
01  HANDED-OUT-COUNT         PIC 9     VALUE 0.
01  HANDLE-INDEX             PIC 9.

*> Handles and addresses are 4-byte binary numbers without a decimal
*> picture, which would cut an address above 999999999 to nine digits.
*> An address as a pointer, for a view of a block.
01  POINTER-WORK.
    05  POINTER-VALUE        USAGE POINTER.
01  POINTER-NUMBER REDEFINES POINTER-WORK USAGE BINARY-DOUBLE UNSIGNED.
01  VIEW-ADDRESS             USAGE BINARY-LONG UNSIGNED.

*> What the host expects each block to hold.
01  EXPECTED-KAZSTD          PIC X(25000).
01  EXPECTED-KAZST2          PIC X(25000).

01  SESSION-ID               PIC X(36).
01  CALLED-CODE              PIC X(30).
01  TRACE-PATH               PIC X(256).
01  TRACE-STATUS             PIC XX.
01  TRACE-LINES-SHOWN        PIC 9(6)  VALUE 0.
01  TRACE-LINES-READ         PIC 9(6).
01  TRACE-END                PIC X.

01  SHOWN-NUMBER             PIC -(10)9.
01  SHOWN-NUMBER-2           PIC -(10)9.
01  CHECK-TEXT               PIC X(70).
01  CHECK-FAILURES           PIC 9(4)  VALUE 0.

LINKAGE SECTION.
01  BLOCK-VIEW               PIC X(25000).

PROCEDURE DIVISION.
MAIN-LINE.
    ACCEPT TRACE-PATH FROM ENVIRONMENT "KESTRILO_DEBUG_OUTPUT"
    DISPLAY "A session's road through KESTRILO32, called by name from GnuCOBOL"
    PERFORM NEW-SESSION-ID
    PERFORM CREATE-SESSION
    PERFORM GET-BLOCKS
    PERFORM CHANGE-BLOCKS
    PERFORM STORE-BACK
    PERFORM KEEP-FRESH
    PERFORM GET-LINK-DATA
    PERFORM GET-CHANGED-BLOCKS
    PERFORM CANCEL-SESSION
    PERFORM AFTER-CANCEL
    PERFORM RELEASE-BLOCKS
    DISPLAY " "
    MOVE CHECK-FAILURES TO SHOWN-NUMBER
    IF CHECK-FAILURES = 0
        DISPLAY "road complete: every answer as expected"
    ELSE
        DISPLAY "road complete: " FUNCTION TRIM(SHOWN-NUMBER) " answers NOT as expected"
    END-IF
    MOVE CHECK-FAILURES TO RETURN-CODE
    STOP RUN.

*> --- the steps -----------------------------------------------------------

NEW-SESSION-ID.
    DISPLAY " "
    DISPLAY "1. getsessionid: a new session id"
    INITIALIZE KESTRILO-PARAMETERS
    MOVE SPACES TO KP-DATA-AREA
    MOVE "getsessionid" TO KP-FUNCTION-CODE
    PERFORM CALL-KESTRILO
    DISPLAY "   session id: [" KP-SESSION-ID "]"
    MOVE KP-SESSION-ID TO SESSION-ID
    MOVE "a session id of 32 characters and four spaces" TO CHECK-TEXT
    IF SESSION-ID(1:32) = SPACES OR SESSION-ID(33:4) NOT = SPACES
        PERFORM NOT-AS-EXPECTED
    END-IF.

CREATE-SESSION.
    DISPLAY " "
    DISPLAY "2. setvortandata with ""L "": the session is created from two blocks"
    DISPLAY "   the host allocated and filled"
    CALL "KESTRILO_GLOBALALLOC" USING BLOCK-SIZE OWN-KAZSTD-HANDLE OWN-KAZSTD-ADDRESS
        RETURNING ALLOC-RESULT
    MOVE "the first block allocated" TO CHECK-TEXT
    IF ALLOC-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
    CALL "KESTRILO_GLOBALALLOC" USING BLOCK-SIZE OWN-KAZST2-HANDLE OWN-KAZST2-ADDRESS
        RETURNING ALLOC-RESULT
    MOVE "the second block allocated" TO CHECK-TEXT
    IF ALLOC-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
    MOVE ALL "kazstd-1 " TO EXPECTED-KAZSTD
    MOVE "KAZSTD of the road, as first stored" TO EXPECTED-KAZSTD(1:35)
    MOVE ALL "kazst2-1 " TO EXPECTED-KAZST2
    MOVE "KAZST2 of the road, as first stored" TO EXPECTED-KAZST2(1:35)
    MOVE OWN-KAZSTD-ADDRESS TO VIEW-ADDRESS
    PERFORM VIEW-BLOCK
    MOVE EXPECTED-KAZSTD TO BLOCK-VIEW
    MOVE OWN-KAZST2-ADDRESS TO VIEW-ADDRESS
    PERFORM VIEW-BLOCK
    MOVE EXPECTED-KAZST2 TO BLOCK-VIEW
    MOVE OWN-KAZSTD-HANDLE TO SHOWN-NUMBER
    MOVE OWN-KAZSTD-ADDRESS TO SHOWN-NUMBER-2
    DISPLAY "   host's KAZSTD block: handle " FUNCTION TRIM(SHOWN-NUMBER)
        ", address " FUNCTION TRIM(SHOWN-NUMBER-2)
    MOVE OWN-KAZST2-HANDLE TO SHOWN-NUMBER
    MOVE OWN-KAZST2-ADDRESS TO SHOWN-NUMBER-2
    DISPLAY "   host's KAZST2 block: handle " FUNCTION TRIM(SHOWN-NUMBER)
        ", address " FUNCTION TRIM(SHOWN-NUMBER-2)

    MOVE SPACES TO KP-DATA-AREA
    MOVE "L " TO LD-MESSAGE
    MOVE "O" TO LD-CLASS
    MOVE "ROAD-OWNER" TO LD-OWNER
    MOVE "0" TO LD-OWNER-DIGIT
    MOVE 9 TO LD-SESSION-LIMIT
    MOVE 60 TO LD-IDLE-MINUTES
    MOVE "N" TO LD-REJECT-NEW
    MOVE "brixol" TO LD-TRACE-MARKER
    MOVE 0 TO LD-ERROR
    MOVE OWN-KAZSTD-ADDRESS TO LD-KAZSTD-ADDRESS
    MOVE 25000 TO LD-KAZSTD-LENGTH
    MOVE OWN-KAZST2-ADDRESS TO LD-KAZST2-ADDRESS
    MOVE "the host's own text, version 1" TO LD-HOST-TEXT
    MOVE "setvortandata" TO KP-FUNCTION-CODE
    MOVE SESSION-ID TO KP-SESSION-ID
    PERFORM CALL-KESTRILO
    DISPLAY "   link message: [" LD-MESSAGE(1:20) "] (the ""L "" request is cleared)"
    MOVE "return code 0" TO CHECK-TEXT
    IF KP-RETURN-CODE NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
    MOVE "the new-session request cleared in the link data" TO CHECK-TEXT
    IF LD-MESSAGE(1:2) NOT = SPACES PERFORM NOT-AS-EXPECTED END-IF.

GET-BLOCKS.
    DISPLAY " "
    DISPLAY "3. getkazstd: the stored blocks come back in new global memory, and"
    DISPLAY "   the trace marker 'brixol' in the link data switches tracing on"
    PERFORM REQUEST-BLOCKS
    MOVE "new blocks, not the host's own" TO CHECK-TEXT
    IF KP-FIRST-ADDRESS = OWN-KAZSTD-ADDRESS OR KP-SECOND-ADDRESS = OWN-KAZST2-ADDRESS
        PERFORM NOT-AS-EXPECTED
    END-IF.

CHANGE-BLOCKS.
    DISPLAY " "
    DISPLAY "4. the host works on the blocks at the returned addresses"
    IF KP-FIRST-ADDRESS = 0 OR KP-SECOND-ADDRESS = 0
        DISPLAY "   (no blocks to work on)"
        EXIT PARAGRAPH
    END-IF
    MOVE ALL "kazstd-2 " TO EXPECTED-KAZSTD
    MOVE "KAZSTD of the road, changed by the host" TO EXPECTED-KAZSTD(1:39)
    MOVE ALL "kazst2-2 " TO EXPECTED-KAZST2
    MOVE "KAZST2 of the road, changed by the host" TO EXPECTED-KAZST2(1:39)
    MOVE KP-FIRST-ADDRESS TO VIEW-ADDRESS
    PERFORM VIEW-BLOCK
    MOVE EXPECTED-KAZSTD TO BLOCK-VIEW
    MOVE KP-SECOND-ADDRESS TO VIEW-ADDRESS
    PERFORM VIEW-BLOCK
    MOVE EXPECTED-KAZST2 TO BLOCK-VIEW
    DISPLAY "   KAZSTD block now: [" EXPECTED-KAZSTD(1:39) "]"
    DISPLAY "   KAZST2 block now: [" EXPECTED-KAZST2(1:39) "]"
    *> setvortandata reads the blocks at the addresses in the link data.
    MOVE KP-FIRST-ADDRESS TO LD-KAZSTD-ADDRESS
    MOVE KP-SECOND-ADDRESS TO LD-KAZST2-ADDRESS
    MOVE "the host's own text, version 2" TO LD-HOST-TEXT
    DISPLAY "   link data: the block addresses set to them, host text [" FUNCTION TRIM(LD-HOST-TEXT) "]".

STORE-BACK.
    DISPLAY " "
    DISPLAY "5. setvortandata: the changed blocks and link data are stored back"
    MOVE "setvortandata" TO KP-FUNCTION-CODE
    PERFORM CALL-KESTRILO
    MOVE "return code 0" TO CHECK-TEXT
    IF KP-RETURN-CODE NOT = 0 PERFORM NOT-AS-EXPECTED END-IF.

KEEP-FRESH.
    DISPLAY " "
    DISPLAY "6. setvortandataLast: the session's records get new update stamps"
    MOVE "setvortandataLast" TO KP-FUNCTION-CODE
    PERFORM CALL-KESTRILO
    MOVE "return code 0" TO CHECK-TEXT
    IF KP-RETURN-CODE NOT = 0 PERFORM NOT-AS-EXPECTED END-IF.

GET-LINK-DATA.
    DISPLAY " "
    DISPLAY "7. getlinkdata: the stored link data of the current session"
    MOVE ALL "x" TO KP-DATA-AREA
    MOVE "getlinkdata" TO KP-FUNCTION-CODE
    PERFORM CALL-KESTRILO
    PERFORM SHOW-LINK-DATA
    MOVE "the stored host text, error 0, addresses 0" TO CHECK-TEXT
    IF LD-HOST-TEXT NOT = "the host's own text, version 2" OR LD-ERROR NOT = 0
            OR LD-KAZSTD-ADDRESS NOT = 0 OR LD-KAZST2-ADDRESS NOT = 0
            OR LD-MESSAGE NOT = SPACES OR LD-OWNER NOT = "ROAD-OWNER"
        PERFORM NOT-AS-EXPECTED
    END-IF
    MOVE "the data area's last 4700 bytes are spaces" TO CHECK-TEXT
    IF DA-TAIL NOT = SPACES PERFORM NOT-AS-EXPECTED END-IF.

GET-CHANGED-BLOCKS.
    DISPLAY " "
    DISPLAY "8. getkazstd again: the blocks as the host changed them"
    PERFORM REQUEST-BLOCKS.

CANCEL-SESSION.
    DISPLAY " "
    DISPLAY "9. cancelsession: the session's three records are deleted"
    MOVE "cancelsession" TO KP-FUNCTION-CODE
    PERFORM CALL-KESTRILO
    MOVE "return code 0" TO CHECK-TEXT
    IF KP-RETURN-CODE NOT = 0 PERFORM NOT-AS-EXPECTED END-IF.

AFTER-CANCEL.
    DISPLAY " "
    DISPLAY "10. after the cancel: getkazstd and getlinkdata find no records"
    MOVE "getkazstd" TO KP-FUNCTION-CODE
    MOVE 0 TO KP-ERROR-NUMBER
    PERFORM CALL-KESTRILO
    MOVE KP-ERROR-NUMBER TO SHOWN-NUMBER
    DISPLAY "   getkazstd error number: " FUNCTION TRIM(SHOWN-NUMBER)
        ", status text [" KP-STATUS-TEXT "]"
    MOVE "getkazstd ends with 8015" TO CHECK-TEXT
    IF KP-RETURN-CODE NOT = 8015 OR KP-ERROR-NUMBER NOT = 8015 PERFORM NOT-AS-EXPECTED END-IF
    MOVE "getlinkdata" TO KP-FUNCTION-CODE
    PERFORM CALL-KESTRILO
    PERFORM SHOW-LINK-DATA
    MOVE "getlinkdata marks its copy with 8015 and ""23""" TO CHECK-TEXT
    IF LD-ERROR NOT = 8015 OR LD-MESSAGE NOT = "23" PERFORM NOT-AS-EXPECTED END-IF.

RELEASE-BLOCKS.
    DISPLAY " "
    DISPLAY "11. the host frees every block: its own two and the four getkazstd handed out"
    MOVE "every block freed" TO CHECK-TEXT
    CALL "KESTRILO_GLOBALFREE" USING OWN-KAZSTD-HANDLE RETURNING ALLOC-RESULT
    IF ALLOC-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
    CALL "KESTRILO_GLOBALFREE" USING OWN-KAZST2-HANDLE RETURNING ALLOC-RESULT
    IF ALLOC-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
    PERFORM VARYING HANDLE-INDEX FROM 1 BY 1 UNTIL HANDLE-INDEX > HANDED-OUT-COUNT
        CALL "KESTRILO_GLOBALFREE" USING HANDED-OUT-HANDLE(HANDLE-INDEX) RETURNING ALLOC-RESULT
        IF ALLOC-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
    END-PERFORM
    MOVE HANDED-OUT-COUNT TO SHOWN-NUMBER
    DISPLAY "   freed: 2 of the host's, " FUNCTION TRIM(SHOWN-NUMBER) " from getkazstd".

*> --- shared pieces ----------------------------------------------------------

*> getkazstd for the session; both blocks must hold what the host expects.
REQUEST-BLOCKS.
    MOVE "getkazstd" TO KP-FUNCTION-CODE
    MOVE 0 TO KP-ERROR-NUMBER
    PERFORM CALL-KESTRILO
    MOVE KP-ERROR-NUMBER TO SHOWN-NUMBER
    DISPLAY "   error number: " FUNCTION TRIM(SHOWN-NUMBER)
    MOVE "return code and error number 0" TO CHECK-TEXT
    IF KP-RETURN-CODE NOT = 0 OR KP-ERROR-NUMBER NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
    MOVE "both blocks handed out" TO CHECK-TEXT
    IF KP-FIRST-ADDRESS = 0 OR KP-SECOND-ADDRESS = 0 OR KP-FIRST-HANDLE = 0 OR KP-SECOND-HANDLE = 0
        PERFORM NOT-AS-EXPECTED
    ELSE
        ADD 1 TO HANDED-OUT-COUNT
        MOVE KP-FIRST-HANDLE TO HANDED-OUT-HANDLE(HANDED-OUT-COUNT)
        ADD 1 TO HANDED-OUT-COUNT
        MOVE KP-SECOND-HANDLE TO HANDED-OUT-HANDLE(HANDED-OUT-COUNT)
        MOVE KP-FIRST-HANDLE TO SHOWN-NUMBER
        MOVE KP-FIRST-ADDRESS TO SHOWN-NUMBER-2
        MOVE KP-FIRST-ADDRESS TO VIEW-ADDRESS
        PERFORM VIEW-BLOCK
        DISPLAY "   KAZSTD block: handle " FUNCTION TRIM(SHOWN-NUMBER) ", address "
            FUNCTION TRIM(SHOWN-NUMBER-2) ": [" BLOCK-VIEW(1:39) "]"
        MOVE "the KAZSTD block holds what was stored" TO CHECK-TEXT
        IF BLOCK-VIEW NOT = EXPECTED-KAZSTD PERFORM NOT-AS-EXPECTED END-IF
        MOVE KP-SECOND-HANDLE TO SHOWN-NUMBER
        MOVE KP-SECOND-ADDRESS TO SHOWN-NUMBER-2
        MOVE KP-SECOND-ADDRESS TO VIEW-ADDRESS
        PERFORM VIEW-BLOCK
        DISPLAY "   KAZST2 block: handle " FUNCTION TRIM(SHOWN-NUMBER) ", address "
            FUNCTION TRIM(SHOWN-NUMBER-2) ": [" BLOCK-VIEW(1:39) "]"
        MOVE "the KAZST2 block holds what was stored" TO CHECK-TEXT
        IF BLOCK-VIEW NOT = EXPECTED-KAZST2 PERFORM NOT-AS-EXPECTED END-IF
    END-IF.

SHOW-LINK-DATA.
    MOVE LD-ERROR TO SHOWN-NUMBER
    DISPLAY "   link error: " FUNCTION TRIM(SHOWN-NUMBER) ", link message: [" LD-MESSAGE(1:20) "]"
    MOVE LD-KAZSTD-ADDRESS TO SHOWN-NUMBER
    MOVE LD-KAZST2-ADDRESS TO SHOWN-NUMBER-2
    DISPLAY "   block addresses in it: " FUNCTION TRIM(SHOWN-NUMBER) " and " FUNCTION TRIM(SHOWN-NUMBER-2)
    DISPLAY "   owner: [" FUNCTION TRIM(LD-OWNER) "], host text: [" FUNCTION TRIM(LD-HOST-TEXT) "]".

VIEW-BLOCK.
    MOVE VIEW-ADDRESS TO POINTER-NUMBER
    SET ADDRESS OF BLOCK-VIEW TO POINTER-VALUE.

*> One request, its answer and the trace lines it sent.
CALL-KESTRILO.
    MOVE KP-FUNCTION-CODE TO CALLED-CODE
    MOVE 0 TO KP-RETURN-CODE
    CALL "KESTRILO32" USING KESTRILO-PARAMETERS
    MOVE KP-RETURN-CODE TO SHOWN-NUMBER
    DISPLAY "   " FUNCTION TRIM(CALLED-CODE) ": return code " FUNCTION TRIM(SHOWN-NUMBER)
        ", status text [" KP-STATUS-TEXT "]"
    PERFORM SHOW-NEW-TRACE-LINES.

*> The trace lines this request added to the debug output.
SHOW-NEW-TRACE-LINES.
    IF TRACE-PATH = SPACES
        EXIT PARAGRAPH
    END-IF
    OPEN INPUT TRACE-FILE
    IF TRACE-STATUS NOT = "00"
        EXIT PARAGRAPH
    END-IF
    MOVE 0 TO TRACE-LINES-READ
    MOVE "N" TO TRACE-END
    PERFORM UNTIL TRACE-END = "Y"
        READ TRACE-FILE
            AT END
                MOVE "Y" TO TRACE-END
            NOT AT END
                ADD 1 TO TRACE-LINES-READ
                IF TRACE-LINES-READ > TRACE-LINES-SHOWN
                    PERFORM SHOW-TRACE-LINE
                END-IF
        END-READ
    END-PERFORM
    CLOSE TRACE-FILE
    MOVE TRACE-LINES-READ TO TRACE-LINES-SHOWN.

SHOW-TRACE-LINE.
    IF TRACE-DETAIL = SPACES
        DISPLAY "     trace | " FUNCTION TRIM(TRACE-TEXT TRAILING)
    ELSE
        DISPLAY "     trace | " FUNCTION TRIM(TRACE-TEXT TRAILING)
            " | detail: " FUNCTION TRIM(TRACE-DETAIL TRAILING)
    END-IF.

NOT-AS-EXPECTED.
    ADD 1 TO CHECK-FAILURES
    DISPLAY "   NOT AS EXPECTED: " FUNCTION TRIM(CHECK-TEXT TRAILING).
