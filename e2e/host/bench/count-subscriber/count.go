package main

import (
	"strings"
	"sync"
	"time"

	"github.com/pion/rtp"
	"github.com/pion/rtp/codecs"
)

// snapshot is what has arrived so far, over every stream this subscriber received.
type snapshot struct {
	// Milliseconds since the Unix epoch when the snapshot was taken.
	At int64 `json:"at"`
	// Frames counts changes of the RTP timestamp; Markers the packets that end a frame.
	Frames  uint64 `json:"frames"`
	Markers uint64 `json:"markers"`
	// KeyFrames counts frames whose first packet starts an independently decodable picture.
	KeyFrames uint64 `json:"keyFrames"`
	// Packets as received, duplicates included.
	Packets uint64 `json:"packets"`
	// Bytes of RTP packets as received (header and payload).
	Bytes uint64 `json:"bytes"`
	// Lost counts sequence numbers that never arrived (a late retransmission takes one back).
	Lost uint64 `json:"lost"`
	// Duplicates counts packets whose sequence number had already arrived.
	Duplicates uint64 `json:"duplicates"`
	// Codec of the newest stream ("" before the first).
	Codec   string `json:"codec"`
	Streams int    `json:"streams"`
}

// stream is one received track's sequence and timestamp state.
type stream struct {
	codec      string
	started    bool
	base       uint64 // extended sequence number of the first packet
	highest    uint64 // highest extended sequence number so far
	seen       [1 << 16]bool
	received   uint64 // distinct sequence numbers
	timestamp  uint32
	keyTS      uint32
	keyCounted bool
}

type counter struct {
	mu      sync.Mutex
	total   snapshot
	streams []*stream
}

func newCounter() *counter { return &counter{} }

func (c *counter) startStream(codec string) *stream {
	s := &stream{codec: strings.ToLower(codec)}
	c.mu.Lock()
	defer c.mu.Unlock()
	c.streams = append(c.streams, s)
	c.total.Codec = codec
	c.total.Streams = len(c.streams)
	return s
}

// add counts one packet of stream s (n bytes as received).
func (c *counter) add(s *stream, p *rtp.Packet, n int) {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.total.Packets++
	c.total.Bytes += uint64(n)

	ext := uint64(p.SequenceNumber)
	newFrame := false
	if !s.started {
		s.started = true
		s.base, s.highest = ext, ext
		newFrame = true
	} else {
		// Extend the 16-bit sequence number to the one nearest the highest so far.
		ext = nearest(s.highest, p.SequenceNumber)
		if ext < s.base {
			return // from before the first packet: reordered across the start
		}
		if ext > s.highest {
			// The slots skipped over are new gaps; clear what they held a lap ago.
			for q := s.highest + 1; q <= ext && q-s.highest <= 1<<16; q++ {
				s.seen[q&0xffff] = false
			}
			s.highest = ext
		}
		newFrame = p.Timestamp != s.timestamp && int32(p.Timestamp-s.timestamp) > 0
	}
	slot := ext & 0xffff
	if s.seen[slot] {
		c.total.Duplicates++
		return
	}
	s.seen[slot] = true
	s.received++
	if newFrame {
		s.timestamp = p.Timestamp
		c.total.Frames++
	}
	if p.Marker {
		c.total.Markers++
	}
	if (!s.keyCounted || s.keyTS != p.Timestamp) && startsKeyFrame(s.codec, p.Payload) {
		s.keyTS, s.keyCounted = p.Timestamp, true
		c.total.KeyFrames++
	}
}

// nearest is the extended sequence number ending in seq that is closest to highest.
func nearest(highest uint64, seq uint16) uint64 {
	cand := highest&^0xffff | uint64(seq)
	switch {
	case cand > highest && cand-highest > 1<<15 && cand >= 1<<16:
		cand -= 1 << 16
	case cand < highest && highest-cand > 1<<15:
		cand += 1 << 16
	}
	return cand
}

func (c *counter) snapshot() snapshot {
	c.mu.Lock()
	defer c.mu.Unlock()
	s := c.total
	s.At = time.Now().UnixMilli()
	var lost uint64
	for _, st := range c.streams {
		if st.started {
			lost += st.highest - st.base + 1 - st.received
		}
	}
	s.Lost = lost
	return s
}

// startsKeyFrame tells whether an RTP payload of the codec (a MIME type in lower case) is the first
// packet of a key frame.
func startsKeyFrame(codec string, payload []byte) bool {
	if len(payload) == 0 {
		return false
	}
	switch codec {
	case "video/av1":
		// Aggregation header, N: the first packet of a new coded video sequence.
		return payload[0]&0x08 != 0
	case "video/vp8":
		var p codecs.VP8Packet
		if _, err := p.Unmarshal(payload); err != nil || len(p.Payload) == 0 {
			return false
		}
		// The start of partition 0, and the frame tag's inverse key frame bit clear.
		return p.S == 1 && p.PID == 0 && p.Payload[0]&0x01 == 0
	case "video/vp9":
		var p codecs.VP9Packet
		if _, err := p.Unmarshal(payload); err != nil {
			return false
		}
		return p.B && !p.P && p.SID == 0
	case "video/h264":
		return h264StartsIDR(payload)
	}
	return false
}

// h264StartsIDR tells whether a packet holds an IDR slice or the start of one (single NAL unit,
// STAP-A or FU-A packets).
func h264StartsIDR(payload []byte) bool {
	const idr, stapA, fuA = 5, 24, 28
	switch payload[0] & 0x1f {
	case idr:
		return true
	case stapA:
		for rest := payload[1:]; len(rest) > 2; {
			size := int(rest[0])<<8 | int(rest[1])
			if size == 0 || len(rest) < 2+size {
				return false
			}
			if rest[2]&0x1f == idr {
				return true
			}
			rest = rest[2+size:]
		}
	case fuA:
		return len(payload) > 1 && payload[1]&0x80 != 0 && payload[1]&0x1f == idr
	}
	return false
}
