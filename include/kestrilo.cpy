      *> KESTRILO: the parameter record of KESTRILO32, 25110 bytes.
      *>
      *>     WORKING-STORAGE SECTION.
      *>     COPY "kestrilo.cpy".
      *>     ...
      *>     CALL "KESTRILO32" USING KESTRILO-PARAMETERS
      *>
      *> The link data (the first 20300 bytes of the data area) is
      *> spelled out with every field that the library reads or writes;
      *> the FILLER between them belongs to the application, which the
      *> library stores and hands back unchanged. Offsets and lengths
      *> are those of include/kestrilo.h (KESTRILO_PARAM_*, and
      *> KESTRILO_LINK_* from the start of the link data).
      *>
      *> Addresses, handles and lengths are 4-byte native binary
      *> numbers: BINARY-LONG UNSIGNED. A PIC X(4) COMP-X item is
      *> big-endian in GnuCOBOL (MOVE 1 reaches the library as
      *> 16777216), and a PIC 9(9) COMP-5 item cuts a MOVE to nine
      *> digits.
      *>
      *> The layout works in fixed and in free source format: every
      *> line keeps to columns 8 to 72, comments start in column 7.
       01  KESTRILO-PARAMETERS.
      *>   The function code: space-filled, any case. The library
      *>   lower-cases it in place, so after a call "setvortandataLast"
      *>   reads "setvortandatalast" (both values of its 88-level).
           05  KP-FUNCTION-CODE          PIC X(30).
               88  KP-FN-GETSESSIONID    VALUE "getsessionid".
               88  KP-FN-SETVORTANDATA   VALUE "setvortandata".
               88  KP-FN-GETKAZSTD       VALUE "getkazstd".
               88  KP-FN-GETLINKDATA     VALUE "getlinkdata".
               88  KP-FN-SETVORTANDATALAST
                                         VALUE "setvortandataLast"
                                               "setvortandatalast".
               88  KP-FN-CANCELSESSION   VALUE "cancelsession".
      *>   32 upper-case hexadecimal digits and four spaces.
           05  KP-SESSION-ID             PIC X(36).
      *>   Set by the operations; see docs/errors.md. A successful
      *>   getsessionid or getkazstd leaves it as passed, and
      *>   getlinkdata never sets it: clear it before each call.
           05  KP-RETURN-CODE            USAGE BINARY-LONG.
               88  KP-RC-OK                     VALUE 0.
               88  KP-RC-REFUSED                VALUE 1 THRU 3.
               88  KP-RC-REFUSED-OVER-LIMIT     VALUE 1.
               88  KP-RC-REFUSED-STILL-OVER     VALUE 2.
               88  KP-RC-REFUSED-EXCLUSIVE      VALUE 3.
               88  KP-RC-NO-SESSION-ID          VALUE 8001.
               88  KP-RC-NO-MEMORY              VALUE 8003.
               88  KP-RC-NO-WORK-CONFIG         VALUE 8009.
               88  KP-RC-OPEN-FAILED            VALUE 8012.
               88  KP-RC-BLOCK-REWRITE-FAILED   VALUE 8013.
               88  KP-RC-WRITE-FAILED           VALUE 8014.
               88  KP-RC-READ-FAILED            VALUE 8015.
               88  KP-RC-DELETE-FAILED          VALUE 8016.
               88  KP-RC-LINK-REWRITE-FAILED    VALUE 8019.
               88  KP-RC-BLOCK-NOT-READABLE     VALUE 8020.
           05  KP-DATA-AREA.
               10  LINK-DATA.
                   15  FILLER                PIC X(10).
      *>           The status text of a failed file operation, or a
      *>           message of the library. "L " in its first two
      *>           characters asks setvortandata for a new session.
                   15  LINK-MESSAGE.
                       20  LINK-NEW-SESSION  PIC X(2).
                           88  LINK-NEW-SESSION-WANTED VALUE "L ".
                       20  FILLER            PIC X(998).
                   15  FILLER                PIC X(3590).
      *>           The owner when LINK-OWNER-TYPE is "1" or "2".
                   15  LINK-ALT-OWNER        PIC X(20).
                   15  FILLER                PIC X(768).
                   15  LINK-OWNER-DIGIT      PIC 9.
                   15  LINK-OWNER-TYPE       PIC X.
                       88  LINK-ALT-OWNER-TYPE   VALUE "1" "2".
                   15  FILLER                PIC X(2058).
                   15  LINK-T-SESSION        PIC X.
                       88  LINK-IS-T-SESSION     VALUE "Y".
                   15  FILLER                PIC X(38).
      *>           Set by getlinkdata: 0, 8012 or 8015.
                   15  LINK-ERROR            USAGE BINARY-LONG.
                   15  FILLER                PIC X(6).
                   15  LINK-BLOCKS-SAVED     PIC X.
                       88  LINK-BLOCKS-ARE-SAVED VALUE "Y".
      *>           Where setvortandata reads the two 25000-byte
      *>           blocks in the caller's memory; getkazstd stores the
      *>           addresses of the blocks it hands out here.
                   15  LINK-KAZSTD-ADDRESS   USAGE BINARY-LONG UNSIGNED.
                   15  FILLER                PIC X(4).
                   15  LINK-KAZSTD-LENGTH    USAGE BINARY-LONG UNSIGNED.
                   15  FILLER                PIC X(132).
                   15  LINK-TRACE-MARKER     PIC X(6).
                       88  LINK-TRACE-WANTED     VALUE "brixol".
                   15  FILLER                PIC X(8).
                   15  LINK-KAZST2-ADDRESS   USAGE BINARY-LONG UNSIGNED.
                   15  FILLER                PIC X(39).
      *>           "B" here and "G" in LINK-G-INDICATOR: class "G",
      *>           a session that cancelsession keeps.
                   15  LINK-B-INDICATOR      PIC X.
                   15  LINK-CLASS            PIC X.
                   15  LINK-OWNER            PIC X(20).
                   15  FILLER                PIC X(6).
      *>           Digits only: docs/first-program.md, "A new session".
                   15  LINK-SESSION-LIMIT    PIC 9(9).
                   15  LINK-IDLE-MINUTES     PIC 9(6).
                   15  LINK-CLASS-OVERRIDE   PIC X(3).
                   15  FILLER                PIC X(48).
                   15  LINK-G-INDICATOR      PIC X.
                   15  LINK-REJECT-NEW       PIC X.
                       88  LINK-REJECT-NEW-SESSION VALUE "Y".
                   15  FILLER                PIC X(12505).
      *>       Spaces whenever the library hands the data area back.
               10  KP-DATA-AREA-TAIL         PIC X(4700).
      *>   The blocks of getkazstd: addresses and handles.
           05  KP-FIRST-ADDRESS          USAGE BINARY-LONG UNSIGNED.
           05  KP-FIRST-HANDLE           USAGE BINARY-LONG UNSIGNED.
           05  KP-SECOND-ADDRESS         USAGE BINARY-LONG UNSIGNED.
           05  KP-SECOND-HANDLE          USAGE BINARY-LONG UNSIGNED.
      *>   Set by getkazstd on a failure, as its return code.
           05  KP-ERROR-NUMBER           USAGE BINARY-LONG.
      *>   The first 20 characters of LINK-MESSAGE after a failure.
           05  KP-STATUS-TEXT            PIC X(20).
